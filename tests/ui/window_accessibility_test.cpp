// The window as a screen reader meets it, through QAccessible on the offscreen platform: the
// tree with every control's name and role in each language, the states, the order the focus
// takes, and the events a screen reader hears at every change of the window.
#include <gtest/gtest.h>

#include <QAccessibleValueInterface>
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QLabel>
#include <QTest>
#include <map>
#include <set>

#include "ui/DownloaderHoverButton.h"
#include "ui/DownloaderWindowController.h"
#include "ui/window_accessibility.h"
#include "ui/window_views.h"
#include "ui_test_support.h"

namespace {

QAccessibleInterface* iface(QObject* object) { return QAccessible::queryAccessibleInterface(object); }

class WindowAccessibility : public testing::Test {
 protected:
  void SetUp() override {
    window.setInstallCallback([this](const std::string&) { ++installs; });
    window.setRetryInstallCallback([this] { ++retries; });
    window.window()->show();
    window.window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.window()));
    recorder.clear();
  }

  QAccessibleInterface* root() { return iface(window.window()); }
  QObject* focused() {
    QAccessibleInterface* focus = root()->focusChild();
    return focus ? focus->object() : nullptr;
  }
  void key(Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : window.window();
    QTest::keyClick(target, k, modifiers);
  }

  // Active before the window exists, as when a screen reader is already running.
  ui_test::AccessibilityRecorder recorder;
  DownloaderWindowController window;
  int installs = 0;
  int retries = 0;
};

struct Named {
  QAccessible::Role role;
  const char* name;
};

struct LanguageNames {
  int language;
  Named window, selector, agreement, link, install, note, progress, retry, minimize, close;
};

const LanguageNames kNames[] = {
    {0,
     {QAccessible::Window, "Lumora 下载安装"},
     {QAccessible::ComboBox, "语言：简体中文"},
     {QAccessible::CheckBox, "我已阅读并同意《用户隐私协议》"},
     {QAccessible::Link, "《用户隐私协议》"},
     {QAccessible::Button, "立即安装"},
     {QAccessible::StaticText, "覆盖安装会退出 Lumora，安装完成将自启动"},
     {QAccessible::ProgressBar, "进度"},
     {QAccessible::Button, "重试"},
     {QAccessible::Button, "最小化"},
     {QAccessible::Button, "关闭"}},
    {1,
     {QAccessible::Window, "Lumora 下載安裝"},
     {QAccessible::ComboBox, "語言：繁體中文"},
     {QAccessible::CheckBox, "我已閱讀並同意《用戶隱私協議》"},
     {QAccessible::Link, "《用戶隱私協議》"},
     {QAccessible::Button, "立即安裝"},
     {QAccessible::StaticText, "覆蓋安裝會退出 Lumora，安裝完成將自啟動"},
     {QAccessible::ProgressBar, "進度"},
     {QAccessible::Button, "重試"},
     {QAccessible::Button, "最小化"},
     {QAccessible::Button, "關閉"}},
    {2,
     {QAccessible::Window, "Lumora Download & Install"},
     {QAccessible::ComboBox, "Language: English"},
     {QAccessible::CheckBox, "I have read and agree to User Privacy Agreement"},
     {QAccessible::Link, "User Privacy Agreement"},
     {QAccessible::Button, "Install Now"},
     {QAccessible::StaticText, "Overwrite installation will close Lumora. It will start automatically after setup."},
     {QAccessible::ProgressBar, "Progress"},
     {QAccessible::Button, "Retry"},
     {QAccessible::Button, "Minimize"},
     {QAccessible::Button, "Close"}},
};

}  // namespace

TEST_F(WindowAccessibility, EveryControlIsNamedInTheCurrentLanguage) {
  std::map<QObject*, QString> before;
  // Backwards, so that every language is a change of language.
  for (int i = 2; i >= 0; --i) {
    const LanguageNames& expected = kNames[i];
    SCOPED_TRACE(expected.language);
    window.onLanguageMenuItem(expected.language);
    const std::pair<QObject*, Named> controls[] = {
        {window.window(), expected.window},         {window.languageButton(), expected.selector},
        {window.agreeButton(), expected.agreement}, {window.licenseButton(), expected.link},
        {window.installButton(), expected.install}, {window.noteLabel(), expected.note},
        {window.progressBar(), expected.progress},  {window.retryButton(), expected.retry},
        {window.window()->minimizeButton(), expected.minimize},
        {window.window()->closeButton(), expected.close},
    };
    std::set<QObject*> inTree;
    for (QAccessibleInterface* node : ui_test::accessibleTree(root())) inTree.insert(node->object());
    for (const auto& [object, named] : controls) {
      SCOPED_TRACE(named.name);
      QAccessibleInterface* control = iface(object);
      ASSERT_NE(control, nullptr);
      EXPECT_EQ(control->role(), named.role);
      const QString name = control->text(QAccessible::Name);
      EXPECT_EQ(name, QString::fromUtf8(named.name));
      EXPECT_TRUE(inTree.count(object));
      // A change of name is heard once, with the new name; a name that stays is not repeated.
      const auto changes = recorder.of(object, QAccessible::NameChanged);
      if (before.count(object) && before[object] == name) {
        EXPECT_TRUE(changes.empty());
      } else if (before.count(object)) {
        ASSERT_EQ(changes.size(), 1u);
        EXPECT_EQ(changes[0].name, name);
      }
      before[object] = name;
    }
    recorder.clear();
  }
}

TEST_F(WindowAccessibility, PicturesAndLabelTextsStayOutOfTheTree) {
  for (int page = 0; page < 3; ++page) {
    SCOPED_TRACE(page == 0 ? "configuration page" : page == 1 ? "progress page" : "failure with its cause");
    if (page == 1) window.onInstallClicked();
    if (page == 2) {
      InstallReport report;
      report.cause = InstallCause::DiskFull;
      window.onInstallReport(report);
      window.onFinished(false, "INSTALL_FAILED");
      ASSERT_TRUE(window.causeLabel()->isVisible());
    }
    std::set<QObject*> inTree;
    for (QAccessibleInterface* node : ui_test::accessibleTree(root())) inTree.insert(node->object());
    const std::set<QObject*> expected = {
        window.window(),        window.window()->content(), window.languageContainer(),
        window.languageButton(), window.agreeButton(),      window.licenseButton(),
        window.installButton(), window.noteLabel(),         window.statusLabel(),
        window.progressBar(),   window.retryButton(),       window.window()->minimizeButton(),
        window.window()->closeButton(),
    };
    EXPECT_EQ(inTree, expected);
    // The banner slideshow: not a child of anything, and invisible should a reader reach it.
    QAccessibleInterface* banner = iface(window.bannerView());
    ASSERT_NE(banner, nullptr);
    EXPECT_EQ(iface(window.window()->content())->indexOfChild(banner), -1);
    EXPECT_TRUE(banner->state().invisible);
  }
}

TEST_F(WindowAccessibility, StatesFollowTheWindow) {
  QAccessibleInterface* language = iface(window.languageButton());
  QAccessibleInterface* agree = iface(window.agreeButton());
  QAccessibleInterface* link = iface(window.licenseButton());
  QAccessibleInterface* install = iface(window.installButton());
  QAccessibleInterface* close = iface(window.window()->closeButton());
  for (QAccessibleInterface* control : {language, agree, link, install, iface(window.retryButton()), close}) {
    EXPECT_TRUE(control->state().focusable) << control->text(QAccessible::Name).toStdString();
  }
  EXPECT_FALSE(iface(window.window()->minimizeButton())->state().focusable);
  // The selector opens a menu: a combo box, collapsed until the menu shows.
  EXPECT_TRUE(language->state().hasPopup);
  EXPECT_TRUE(language->state().expandable);
  EXPECT_TRUE(language->state().collapsed);
  window.languageButton()->click();
  ASSERT_TRUE(window.languageMenu() && window.languageMenu()->isVisible());
  EXPECT_TRUE(language->state().expanded);
  const auto expanded = recorder.of(window.languageButton(), QAccessible::StateChanged);
  ASSERT_EQ(expanded.size(), 1u);
  EXPECT_TRUE(expanded[0].changed.expanded);
  window.languageMenu()->close();
  EXPECT_TRUE(language->state().collapsed);
  recorder.clear();
  EXPECT_TRUE(link->state().linked);
  EXPECT_TRUE(install->state().defaultButton);
  EXPECT_TRUE(install->state().focused);
  EXPECT_TRUE(agree->state().checkable);
  EXPECT_TRUE(agree->state().checked);
  EXPECT_FALSE(install->state().disabled);

  // The screen reader's own action toggles the box, as Space would.
  ASSERT_NE(agree->actionInterface(), nullptr);
  agree->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
  EXPECT_FALSE(agree->state().checked);
  EXPECT_TRUE(install->state().disabled);
  EXPECT_FALSE(install->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
  const auto checked = recorder.of(window.agreeButton(), QAccessible::StateChanged);
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_TRUE(checked[0].changed.checked);
  const auto disabled = recorder.of(window.installButton(), QAccessible::StateChanged);
  ASSERT_EQ(disabled.size(), 1u);
  EXPECT_TRUE(disabled[0].changed.disabled);
  agree->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());

  EXPECT_TRUE(iface(window.statusLabel())->state().invisible);
  install->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(installs, 1);
  EXPECT_FALSE(iface(window.statusLabel())->state().invisible);
  EXPECT_TRUE(install->state().invisible);
  EXPECT_TRUE(close->state().disabled);
  // A hidden control ignores the press action like any other.
  install->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(installs, 1);

  // The bar only shows: no actions (a value interface would bring Increase and Decrease on
  // Linux), the percent in its value text and description.
  QAccessibleInterface* progress = iface(window.progressBar());
  EXPECT_EQ(progress->valueInterface(), nullptr);
  EXPECT_EQ(progress->actionInterface(), nullptr);
  window.updateProgress(42);
  EXPECT_EQ(progress->text(QAccessible::Value), QStringLiteral("42%"));
  EXPECT_EQ(progress->text(QAccessible::Description), QStringLiteral("42%"));
}

TEST_F(WindowAccessibility, TabOrderAsTheFocusMoves) {
  // The focus starts on Install Now.
  EXPECT_EQ(focused(), window.installButton());
  // The title bar's close button ends the round while closing is allowed.
  QObject* close = window.window()->closeButton();
  const std::vector<QObject*> forward = {close, window.languageButton(), window.agreeButton(),
                                         window.licenseButton(), window.installButton(), close};
  for (QObject* expected : forward) {
    key(Qt::Key_Tab);
    EXPECT_EQ(focused(), expected) << iface(expected)->text(QAccessible::Name).toStdString();
  }
  const std::vector<QObject*> backward = {window.installButton(), window.licenseButton(), window.agreeButton(),
                                          window.languageButton(), close};
  for (QObject* expected : backward) {
    key(Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(focused(), expected) << iface(expected)->text(QAccessible::Name).toStdString();
  }
  // Every move was told, naming the control.
  std::vector<QObject*> told;
  for (const auto& e : recorder.events()) {
    if (e.type == QAccessible::Focus) told.push_back(e.object);
  }
  std::vector<QObject*> moves = forward;
  moves.insert(moves.end(), backward.begin(), backward.end());
  EXPECT_EQ(told, moves);
}

namespace {

// One change of the window and what a screen reader must hear of it: the status line's new
// name (empty: none), the progress bar's new value (negative: none), and an alert.
struct Step {
  const char* what;
  void (*act)(DownloaderWindowController&);
  const char* status;
  double progress;
  bool alert = false;
};

const Step kRun[] = {
    {"install", [](DownloaderWindowController& w) { w.onInstallClicked(); }, "", -1},
    {"download 42", [](DownloaderWindowController& w) { w.updateProgress(42); }, "正在下载，请稍等...  42%", 42},
    {"the same progress again", [](DownloaderWindowController& w) { w.updateProgress(42); }, "", -1},
    {"verifying", [](DownloaderWindowController& w) { w.updateState(1); }, "正在校验，请稍等...  80%", 80},
    {"password", [](DownloaderWindowController& w) { w.updateState(2); },
     "正在安装，请稍等...  95%  需校验密码完成安装", 95},
    {"authorized", [](DownloaderWindowController& w) { w.updateState(3); }, "正在安装，请稍等...  96%", 96},
    {"prompt dismissed", [](DownloaderWindowController& w) { w.onFinished(false, "USER_CANCEL_INSTALL"); },
     "已取消安装，如需安装请重新运行", -1, true},
    {"retry", [](DownloaderWindowController& w) { w.onRetryClicked(); }, "正在下载，请稍等...  0%", 0},
    {"download failed", [](DownloaderWindowController& w) { w.onFinished(false, "DOWNLOAD_FAILED"); },
     "下载失败，请检查网络后重试", -1, true},
};

}  // namespace

TEST_F(WindowAccessibility, EveryChangeOfTheRunIsHeard) {
  for (const Step& step : kRun) {
    SCOPED_TRACE(step.what);
    recorder.clear();
    step.act(window);
    const auto names = recorder.of(window.statusLabel(), QAccessible::NameChanged);
    if (*step.status) {
      ASSERT_EQ(names.size(), 1u);
      EXPECT_EQ(names[0].name, QString::fromUtf8(step.status));
    } else {
      EXPECT_TRUE(names.empty());
    }
    const auto percents = recorder.of(window.progressBar(), QAccessible::DescriptionChanged);
    if (step.progress >= 0) {
      ASSERT_EQ(percents.size(), 1u);
      EXPECT_EQ(window.progressBar()->accessibleDescription(), QStringLiteral("%1%").arg(step.progress));
    } else {
      EXPECT_TRUE(percents.empty());
    }
    const auto alerts = recorder.of(window.statusLabel(), QAccessible::Alert);
    ASSERT_EQ(alerts.size(), step.alert ? 1u : 0u);
    if (step.alert) {
      EXPECT_EQ(alerts[0].name, QString::fromUtf8(step.status));
    }
  }
}

// The cause line is heard as the failure text's description, whole, in the window's language,
// also where the line itself is short; the alert names the failure text.
TEST_F(WindowAccessibility, TheCauseIsTheFailureTextsDescription) {
  const struct {
    int language;
    const char* name;
    const char* description;
  } rows[] = {
      {0, "下载安装失败，请重试", "更新中途停止，请运行以下命令修复：sudo dpkg --configure -a"},
      {1, "下載安裝失敗，請重試", "更新中途停止，請執行以下指令修復：sudo dpkg --configure -a"},
      {2, "Download or installation failed. Please try again.",
       "The update stopped half-way. To repair it, run: sudo dpkg --configure -a"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.language);
    window.onLanguageMenuItem(row.language);
    window.onInstallClicked();
    InstallReport report;
    report.cause = InstallCause::NeedsRepair;
    window.onInstallReport(report);
    recorder.clear();
    window.onStateChanged(DownloaderState::Failed, 0, "INSTALL_FAILED");
    QAccessibleInterface* status = iface(window.statusLabel());
    EXPECT_EQ(status->text(QAccessible::Name), QString::fromUtf8(row.name));
    EXPECT_EQ(status->text(QAccessible::Description), QString::fromUtf8(row.description));
    const auto alerts = recorder.of(window.statusLabel(), QAccessible::Alert);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].name, QString::fromUtf8(row.name));
    EXPECT_EQ(recorder.of(window.statusLabel(), QAccessible::DescriptionChanged).size(), 1u);
  }
  window.onRetryClicked();
  EXPECT_TRUE(iface(window.statusLabel())->text(QAccessible::Description).isEmpty());
}

TEST_F(WindowAccessibility, TheProgressPageIsAnnouncedAndTheRetryLinkTakesTheFocus) {
  window.onInstallClicked();
  for (QObject* shown : {static_cast<QObject*>(window.statusLabel()), static_cast<QObject*>(window.progressBar())}) {
    EXPECT_EQ(recorder.of(shown, QAccessible::ObjectShow).size(), 1u);
  }
  EXPECT_EQ(recorder.of(window.installButton(), QAccessible::ObjectHide).size(), 1u);
  const auto closing = recorder.of(window.window()->closeButton(), QAccessible::StateChanged);
  ASSERT_EQ(closing.size(), 1u);
  EXPECT_TRUE(closing[0].changed.disabled);
  // The focus goes from the hidden install button straight to the status line, which a
  // reader then follows.
  EXPECT_EQ(focused(), window.statusLabel());
  ASSERT_EQ(recorder.of(window.statusLabel(), QAccessible::Focus).size(), 1u);
  EXPECT_EQ(recorder.of(window.statusLabel(), QAccessible::Focus)[0].name, QStringLiteral("正在下载，请稍等...  0%"));
  for (QObject* passed : {static_cast<QObject*>(window.window()->closeButton()),
                          static_cast<QObject*>(window.languageButton())}) {
    EXPECT_TRUE(recorder.of(passed, QAccessible::Focus).empty());
  }

  recorder.clear();
  window.onFinished(false, "USER_CANCEL_INSTALL");
  EXPECT_EQ(focused(), window.retryButton());
  const auto focus = recorder.of(window.retryButton(), QAccessible::Focus);
  ASSERT_EQ(focus.size(), 1u);
  EXPECT_EQ(focus[0].name, QStringLiteral("重试"));
  // Heard with the link: what went wrong.
  EXPECT_EQ(iface(window.retryButton())->text(QAccessible::Description), QStringLiteral("已取消安装，如需安装请重新运行"));

  recorder.clear();
  window.onRetryClicked();
  EXPECT_EQ(retries, 1);
  EXPECT_EQ(focused(), window.statusLabel());
  EXPECT_TRUE(iface(window.retryButton())->text(QAccessible::Description).isEmpty());

  // Without a retry link the failure text takes the focus anew: one focus event, named with
  // the failure, which a reader speaks with its description.
  recorder.clear();
  window.onFinished(false, "DOWNLOAD_FAILED");
  EXPECT_EQ(focused(), window.statusLabel());
  const auto failure = recorder.of(window.statusLabel(), QAccessible::Focus);
  ASSERT_EQ(failure.size(), 1u);
  EXPECT_EQ(failure[0].name, QStringLiteral("下载失败，请检查网络后重试"));
}

TEST_F(WindowAccessibility, DecorationSendsNothingToTheBridge) {
  // What each view would send; the handler between Qt and the bridge keeps decoration's own.
  QWidget* content = window.window()->content();
  const struct {
    const char* what;
    QObject* object;
    bool forwarded;
  } rows[] = {
      {"banner", window.bannerView(), false},
      {"focus ring", window.focusRing(), false},
      {"retry text", window.retryLabel(), false},
      {"language title", window.languageTitleLabel(), false},
      {"agreement text", window.agreeLabel(), false},
      {"status line", window.statusLabel(), true},
      {"language selector", window.languageButton(), true},
      {"content", content, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    for (QAccessible::Event type : {QAccessible::NameChanged, QAccessible::ObjectShow, QAccessible::LocationChanged}) {
      QAccessibleEvent event(row.object, type);
      EXPECT_EQ(window_accessibility::forwards(&event), row.forwarded);
    }
    // The end of an object always goes through, so that no bridge keeps a stale entry.
    QAccessibleEvent destroyed(row.object, QAccessible::ObjectDestroyed);
    EXPECT_TRUE(window_accessibility::forwards(&destroyed));
  }
}

TEST_F(WindowAccessibility, TheSelectorHasTheFocusAgainWhenItsMenuCloses) {
  // Opened with the pointer while the focus is on Install Now, closed chosen or not.
  for (bool choose : {false, true}) {
    SCOPED_TRACE(choose);
    ASSERT_EQ(focused(), window.installButton());
    window.languageButton()->click();
    QMenu* menu = window.languageMenu();
    ASSERT_TRUE(menu && menu->isVisible());
    recorder.clear();
    if (choose) {
      menu->actions().at(2)->trigger();
      menu->close();
    } else {
      menu->close();
    }
    QTRY_COMPARE(focused(), static_cast<QObject*>(window.languageButton()));
    // Told once (the menu by keyboard, and the reader's own view of it: ScreenReader tests).
    if (!choose) {
      EXPECT_EQ(recorder.of(window.languageButton(), QAccessible::Focus).size(), 1u);
    }
    window.installButton()->setFocus(Qt::OtherFocusReason);
  }
}
