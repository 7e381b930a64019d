// The window with only a keyboard, on the offscreen platform: Space and Enter on every control,
// Enter as the default button's key, the language menu, the retry link, Escape, and the focus
// ring that shows keyboard focus only.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QTest>

#include "ui/DownloaderHoverButton.h"
#include "ui/DownloaderWindowController.h"
#include "ui/window_views.h"
#include "ui_test_support.h"

namespace {

class WindowKeyboard : public testing::Test {
 protected:
  void SetUp() override {
    window.setInstallCallback([this](const std::string&) { ++installs; });
    window.setRetryInstallCallback([this] { ++retries; });
    window.setManualExitCallback([this](DownloaderExitStage, DownloaderExitReason) { ++exits; });
    window.setUrlOpener([this](const QUrl&) { ++opened; });
    window.window()->show();
    window.window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.window()));
  }

  // A key as the keyboard sends it: to the open menu, else to the focused control, else to
  // the window.
  void key(Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QWidget* target = QApplication::activePopupWidget();
    if (!target) target = QApplication::focusWidget();
    if (!target) target = window.window();
    QTest::keyClick(target, k, modifiers);
  }
  // Tabs from the start (focus on Install Now) to a control of the first page.
  void tabTo(DownloaderHoverButton* control) {
    for (int i = 0; i < 5 && QApplication::focusWidget() != control; ++i) key(Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), control);
  }
  QMenu* openMenu() {
    QMenu* menu = window.languageMenu();
    return menu && menu->isVisible() ? menu : nullptr;
  }

  DownloaderWindowController window;
  int installs = 0;
  int retries = 0;
  int exits = 0;
  int opened = 0;
};

enum class Control { Language, Agreement, Link, Install };

struct KeyCase {
  const char* what;
  Control control;
  Qt::Key key;
  int installs;
  int opened;
  bool menu;
  bool agreeChecked;
};

const KeyCase kKeyCases[] = {
    {"Space on the selector opens the menu", Control::Language, Qt::Key_Space, 0, 0, true, true},
    {"Enter on the selector opens the menu", Control::Language, Qt::Key_Return, 0, 0, true, true},
    {"Down on the selector opens the menu", Control::Language, Qt::Key_Down, 0, 0, true, true},
    {"Space on the checkbox toggles it", Control::Agreement, Qt::Key_Space, 0, 0, false, false},
    {"Enter on the checkbox presses Install Now", Control::Agreement, Qt::Key_Enter, 1, 0, false, true},
    {"Space on the link opens the agreement", Control::Link, Qt::Key_Space, 0, 1, false, true},
    {"Enter on the link opens the agreement", Control::Link, Qt::Key_Return, 0, 1, false, true},
    {"Space on Install Now", Control::Install, Qt::Key_Space, 1, 0, false, true},
    {"Enter on Install Now", Control::Install, Qt::Key_Return, 1, 0, false, true},
};

}  // namespace

TEST_F(WindowKeyboard, SpaceAndEnterPressTheFocusedControl) {
  for (const KeyCase& c : kKeyCases) {
    SCOPED_TRACE(c.what);
    DownloaderWindowController w;
    int wInstalls = 0;
    int wOpened = 0;
    w.setInstallCallback([&wInstalls](const std::string&) { ++wInstalls; });
    w.setUrlOpener([&wOpened](const QUrl&) { ++wOpened; });
    w.window()->show();
    w.window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.window()));
    DownloaderHoverButton* const controls[] = {w.languageButton(), w.agreeButton(), w.licenseButton(),
                                               w.installButton()};
    DownloaderHoverButton* control = controls[int(c.control)];
    for (int i = 0; i < 5 && QApplication::focusWidget() != control; ++i) QTest::keyClick(w.window(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), control);
    QTest::keyClick(control, c.key);
    EXPECT_EQ(wInstalls, c.installs);
    EXPECT_EQ(wOpened, c.opened);
    EXPECT_EQ(w.languageMenu() != nullptr && w.languageMenu()->isVisible(), c.menu);
    EXPECT_EQ(w.state().agreeChecked, c.agreeChecked);
    EXPECT_EQ(w.state().installingPage, c.installs > 0);
    if (w.languageMenu()) w.languageMenu()->close();
  }
}

TEST_F(WindowKeyboard, EnterPressesInstallNowOnlyWhileItCanBePressed) {
  // Enter from the window itself, with no control focused.
  window.installButton()->clearFocus();
  ASSERT_EQ(QApplication::focusWidget(), nullptr);
  tabTo(window.agreeButton());
  key(Qt::Key_Space);  // unchecks the box: Install Now is disabled
  key(Qt::Key_Return);
  EXPECT_EQ(installs, 0);
  EXPECT_FALSE(window.state().installingPage);
  key(Qt::Key_Space);
  window.agreeButton()->clearFocus();
  key(Qt::Key_Enter);
  EXPECT_EQ(installs, 1);
  EXPECT_TRUE(window.state().installingPage);

  // On the progress page nothing takes Enter or Space: no second install, from any key. The
  // status line holds the focus, for a screen reader to follow the run.
  for (Qt::Key k : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space, Qt::Key_Tab, Qt::Key_Return}) key(k);
  EXPECT_EQ(installs, 1);
  EXPECT_EQ(QApplication::focusWidget(), static_cast<QWidget*>(window.statusLabel()));
}

TEST_F(WindowKeyboard, TheHiddenInstallButtonNeverTakesAKey) {
  key(Qt::Key_Space);  // Install Now has the focus at start
  ASSERT_EQ(installs, 1);
  EXPECT_FALSE(window.installButton()->hasFocus());
  // Even sent straight to it, as a key that was under way would be.
  for (Qt::Key k : {Qt::Key_Space, Qt::Key_Return}) QTest::keyClick(window.installButton(), k);
  EXPECT_EQ(installs, 1);
}

TEST_F(WindowKeyboard, RetryLinkIsReachedAndPressedByKeyboard) {
  for (Qt::Key press : {Qt::Key_Return, Qt::Key_Space}) {
    SCOPED_TRACE(press == Qt::Key_Return ? "Enter" : "Space");
    window.onInstallClicked();
    window.updateState(2);
    window.onFinished(false, "USER_CANCEL_INSTALL");
    // It takes the focus when it appears; Tab goes round the close button and the failure text
    // back to it.
    EXPECT_EQ(QApplication::focusWidget(), window.retryButton());
    EXPECT_FALSE(window.retryButton()->focusRingVisible());  // given, not reached by a key
    key(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), window.window()->closeButton());
    key(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), static_cast<QWidget*>(window.statusLabel()));
    key(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), window.retryButton());
    EXPECT_TRUE(window.retryButton()->focusRingVisible());
    const int before = retries;
    key(press);
    EXPECT_EQ(retries, before + 1);
    EXPECT_FALSE(window.retryButton()->isVisible());
  }
}

TEST_F(WindowKeyboard, LanguageMenuOpensAndTheArrowsChoose) {
  tabTo(window.languageButton());
  key(Qt::Key_Space);
  QMenu* menu = openMenu();
  ASSERT_NE(menu, nullptr);
  // Opened from the keyboard it starts on the current language.
  ASSERT_NE(menu->activeAction(), nullptr);
  EXPECT_EQ(menu->activeAction()->data().toInt(), 0);
  key(Qt::Key_Down);
  key(Qt::Key_Down);
  EXPECT_EQ(menu->activeAction()->data().toInt(), 2);
  key(Qt::Key_Return);
  EXPECT_EQ(openMenu(), nullptr);
  EXPECT_EQ(window.state().languageIndex, 2);
  EXPECT_EQ(window.installButton()->text(), QStringLiteral("Install Now"));
  // Back on the selector, still shown as keyboard focus.
  EXPECT_EQ(QApplication::focusWidget(), window.languageButton());
  EXPECT_TRUE(window.languageButton()->focusRingVisible());

  // Up opens it too; Escape closes it and keeps the language.
  key(Qt::Key_Up);
  menu = openMenu();
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu->activeAction()->data().toInt(), 2);
  key(Qt::Key_Up);
  EXPECT_EQ(menu->activeAction()->data().toInt(), 1);
  key(Qt::Key_Escape);
  EXPECT_EQ(openMenu(), nullptr);
  EXPECT_EQ(window.state().languageIndex, 2);
  EXPECT_TRUE(window.window()->isVisible());
  EXPECT_EQ(installs, 0);
}

TEST_F(WindowKeyboard, EscapeCtrlQAndTheCloseButtonCloseWhereClosingIsAllowed) {
  struct Page {
    const char* what;
    void (*show)(DownloaderWindowController&);
    bool closes;
    DownloaderExitStage stage;
    DownloaderExitReason reason;
  };
  const Page pages[] = {
      {"configuration", [](DownloaderWindowController&) {}, true, DownloaderExitStage::Configuration,
       DownloaderExitReason::BeforeStart},
      {"downloading", [](DownloaderWindowController& w) { w.onInstallClicked(); }, false, {}, {}},
      {"waiting for the password",
       [](DownloaderWindowController& w) {
         w.onInstallClicked();
         w.updateState(2);
       },
       false, {}, {}},
      {"prompt dismissed",
       [](DownloaderWindowController& w) {
         w.onInstallClicked();
         w.onFinished(false, "USER_CANCEL_INSTALL");
       },
       true, DownloaderExitStage::Failure, DownloaderExitReason::InstallCancelled},
      {"download failed",
       [](DownloaderWindowController& w) {
         w.onInstallClicked();
         w.onFinished(false, "DOWNLOAD_FAILED");
       },
       true, DownloaderExitStage::Failure, DownloaderExitReason::DownloadFailed},
      {"another run holds the lock",
       [](DownloaderWindowController& w) {
         w.onInstallClicked();
         w.onRunRefused(window_model::RunRefusal::AnotherRun, "");
       },
       true, DownloaderExitStage::Failure, DownloaderExitReason::BeforeStart},
  };
  enum class How { Escape, ControlQ, TabToCloseAndSpace };
  for (const Page& page : pages) {
    for (How how : {How::Escape, How::ControlQ, How::TabToCloseAndSpace}) {
      SCOPED_TRACE(std::string(page.what) + " " + std::to_string(static_cast<int>(how)));
      DownloaderWindowController w;
      int starts = 0;
      std::vector<std::pair<DownloaderExitStage, DownloaderExitReason>> exits;
      w.setInstallCallback([&starts](const std::string&) { ++starts; });
      w.setRetryInstallCallback([&starts] { ++starts; });
      w.setManualExitCallback(
          [&exits](DownloaderExitStage stage, DownloaderExitReason reason) { exits.emplace_back(stage, reason); });
      w.window()->show();
      w.window()->activateWindow();
      ASSERT_TRUE(QTest::qWaitForWindowActive(w.window()));
      page.show(w);
      starts = 0;
      auto press = [&w](Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : w.window();
        QTest::keyClick(target, k, modifiers);
      };
      switch (how) {
        case How::Escape: press(Qt::Key_Escape); break;
        case How::ControlQ: press(Qt::Key_Q, Qt::ControlModifier); break;
        case How::TabToCloseAndSpace:
          // A few rounds at most; the close button is in the round only while it may close.
          for (int i = 0; i < 8 && QApplication::focusWidget() != w.window()->closeButton(); ++i) press(Qt::Key_Tab);
          EXPECT_EQ(QApplication::focusWidget() == w.window()->closeButton(), page.closes);
          press(Qt::Key_Space);
          break;
      }
      EXPECT_EQ(w.window()->isVisible(), !page.closes);
      EXPECT_EQ(starts, 0);
      if (page.closes) {
        ASSERT_EQ(exits.size(), 1u);
        EXPECT_EQ(exits[0].first, page.stage);
        EXPECT_EQ(exits[0].second, page.reason);
      } else {
        EXPECT_TRUE(exits.empty()) << "a refused close reports nothing";
      }
    }
  }
}

TEST_F(WindowKeyboard, FocusRingShowsKeyboardFocusOnly) {
  DownloaderFocusRing* ring = window.focusRing();
  auto ringPixel = [this] {
    // Left of Install Now, on the ring's line; the gap next to the button stays white.
    return ui_test::contentPixel(ui_test::grabWindow(window), 217, 270);
  };
  // At start the focus is on Install Now, but not from the keyboard: no ring.
  EXPECT_TRUE(window.installButton()->hasFocus());
  EXPECT_FALSE(ring->isVisible());
  EXPECT_EQ(ringPixel(), QColor(Qt::white));

  tabTo(window.languageButton());
  EXPECT_TRUE(ring->isVisible());
  EXPECT_EQ(ring->target(), window.languageButton());
  EXPECT_TRUE(ring->geometry().contains(window.languageContainer()->geometry()));
  tabTo(window.installButton());
  EXPECT_EQ(ring->target(), window.installButton());
  const QImage grab = ui_test::grabWindow(window);
  EXPECT_EQ(ui_test::contentPixel(grab, 217, 270), QColor(1, 117, 255));
  EXPECT_EQ(ui_test::contentPixel(grab, 219, 270), QColor(Qt::white));

  // A click is a mouse user's: the ring goes, wherever the focus goes.
  QTest::mouseClick(window.agreeButton(), Qt::LeftButton);
  EXPECT_TRUE(window.agreeButton()->hasFocus());
  EXPECT_FALSE(ring->isVisible());
  QTest::mouseClick(window.agreeButton(), Qt::LeftButton);
  EXPECT_EQ(ringPixel(), QColor(Qt::white));
  // A key pressed in the focused control brings it back.
  key(Qt::Key_Space);
  EXPECT_EQ(ring->target(), window.agreeButton());
  // It follows the control when the row is laid out again for another language.
  window.onLanguageMenuItem(2);
  const QRect box = window.agreeButton()->geometry();
  EXPECT_EQ(ring->geometry(), box.adjusted(-4, -4, 4, 4));
  // And leaves with the page.
  key(Qt::Key_Space);
  window.onInstallClicked();
  EXPECT_FALSE(ring->isVisible());
}
