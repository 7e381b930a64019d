// The Qt window driven like a person would, on the offscreen platform: clicks, hover, the
// language menu, the retry link, the close button, the automatic close and the thread hops.
#include <gtest/gtest.h>

#include <QAction>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <atomic>
#include <thread>

#include "build_settings.h"
#include "support/settings_override.h"
#include "support/temp_dir.h"
#include "ui/DownloaderHoverButton.h"
#include "ui/DownloaderWindowController.h"
#include "ui/window_images.h"
#include "ui/window_views.h"
#include "ui_test_support.h"

namespace {

// Drives a real DownloaderWindowController with synthetic mouse and enter/leave events, or by
// calling its handlers directly, then compares the widgets and the model state with expected
// values. SetUp hooks the install, retry and manual-exit callbacks to recording members before the
// window is shown, so a test can check both what the user sees and what the controller reports.
// GoogleTest builds a new fixture for each test, so each starts on the first page with empty
// records. The final test uses no fixture: it loads generated files through the shared image root,
// which it puts back afterwards.
class WindowView : public testing::Test {
 protected:
  void SetUp() override {
    window.setInstallCallback([this](const std::string& path) { installs.push_back(path); });
    window.setRetryInstallCallback([this] { ++retries; });
    window.setManualExitCallback([this](DownloaderExitStage stage, DownloaderExitReason reason) {
      exits.emplace_back(stage, reason);
    });
    window.window()->show();
    // A fatal failure here makes GoogleTest skip the test body, so no click or visibility check
    // runs against a window that never appeared.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.window()));
  }

  void click(QWidget* widget) { QTest::mouseClick(widget, Qt::LeftButton); }
  // The enter event is sent straight to the widget instead of moving a pointer. sendEvent delivers
  // it before returning, so the new colour can be checked on the next line, and the event can live
  // on the stack because Qt does not take it over.
  void hover(QWidget* widget) {
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(widget, &enter);
  }
  void leave(QWidget* widget) {
    QEvent event(QEvent::Leave);
    QCoreApplication::sendEvent(widget, &event);
  }
  // The tag is both the action's place in the menu and the language index: 0 is Simplified
  // Chinese, 1 Traditional Chinese, 2 English. Before switching, the loop checks that the tick
  // sits on the current language and nowhere else. The ASSERT macros return from this helper only,
  // so the calling test carries on after such a failure.
  void chooseLanguage(int tag) {
    click(window.languageButton());
    QMenu* menu = window.languageMenu();
    ASSERT_NE(menu, nullptr);
    ASSERT_TRUE(menu->isVisible());
    const QList<QAction*> actions = menu->actions();
    ASSERT_EQ(actions.size(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(actions[i]->isChecked(), i == window.state().languageIndex);
    actions[tag]->trigger();
    // trigger() runs the action without dismissing the popup as a real click would, so the menu
    // has to be closed by hand before the test goes on.
    menu->close();
  }
  // Loads the expected banner through the same function, size and pixel ratio as the window's own,
  // so the pixels can match exactly on any screen scale. It returns a QImage because QPixmap has
  // no equality operator.
  QImage bannerFile(const char* name) {
    return window_images::retinaPngImage(QString::fromLatin1(name), QSize(640, 420), window.window()->devicePixelRatioF())
        .toImage();
  }

  DownloaderWindowController window;
  std::vector<std::string> installs;
  int retries = 0;
  std::vector<std::pair<DownloaderExitStage, DownloaderExitReason>> exits;
};

}  // namespace

TEST_F(WindowView, ControlsSitAtTheirFramesFromTheTopLeft) {
  EXPECT_EQ(window.window()->content()->size(), QSize(640, 420));
  // The y values are written as 420 minus the distance from the bottom minus the height, turning a
  // bottom-based frame into Qt's top-based one. Here 420 - 128 - 44 gives 248, so the button
  // covers 248 to 292 and leaves 128 below it.
  EXPECT_EQ(window.installButton()->geometry(), QRect(220, 420 - 128 - 44, 200, 44));
  EXPECT_EQ(window.languageContainer()->geometry(), QRect(514, 420 - 378 - 28, 110, 28));
  // Child geometry is relative to the parent, so a button that fills its container starts at (0,
  // 0) and not at 514.
  EXPECT_EQ(window.languageButton()->geometry(), QRect(0, 0, 110, 28));
  EXPECT_EQ(window.noteLabel()->geometry(), QRect(0, 420 - 74 - 22, 640, 22));
  EXPECT_EQ(window.progressBar()->geometry(), QRect(95, 420 - 32 - 12, 450, 12));
  const auto& agree = window.state().agreeButtonFrame;
  // Only the vertical place and the size are fixed here. The x comes from the model's state and is
  // cut to whole pixels by int(), so the widget must be placed with the same rounding.
  EXPECT_EQ(window.agreeButton()->geometry(), QRect(int(agree.x), 420 - 202 - 16, 16, 16));
  EXPECT_EQ(window.licenseButton()->geometry(), window.licenseLabel()->geometry());
  EXPECT_EQ(window.installButton()->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(window.window()->windowTitle(), QStringLiteral("Lumora 下载安装"));
}

TEST_F(WindowView, InstallWithTheBoxUncheckedDoesNothing) {
  // The box starts ticked, so a single click leaves it unticked.
  click(window.agreeButton());
  EXPECT_FALSE(window.agreeButton()->isChecked());
  EXPECT_FALSE(window.installButton()->isEnabled());
  // A disabled widget ignores mouse clicks, so this covers only the button's own barrier. The
  // direct call that follows checks that the handler refuses as well.
  click(window.installButton());
  window.onInstallClicked();  // even when the click reaches the handler
  EXPECT_TRUE(installs.empty());
  EXPECT_FALSE(window.state().installingPage);
  EXPECT_TRUE(window.installButton()->isVisible());
  EXPECT_FALSE(window.statusLabel()->isVisible());
}

TEST_F(WindowView, CheckboxTogglesTheButtonAndItsColour) {
  EXPECT_EQ(window.installButton()->fill(), QColor(1, 117, 255));
  hover(window.installButton());
  EXPECT_TRUE(window.installButton()->pointerHovered());
  EXPECT_EQ(window.installButton()->fill(), QColor(41, 144, 255));
  click(window.agreeButton());
  EXPECT_FALSE(window.installButton()->isEnabled());
  EXPECT_EQ(window.installButton()->fill(), QColor(128, 186, 255));
  EXPECT_NE(window.installButton()->cursor().shape(), Qt::PointingHandCursor);
  click(window.agreeButton());
  EXPECT_TRUE(window.installButton()->isEnabled());
  // The pointer never left the button while it was disabled, so enabling it must bring back the
  // hover colour with no second enter event. The resting colour returns only after the leave event
  // below.
  EXPECT_EQ(window.installButton()->fill(), QColor(41, 144, 255));
  leave(window.installButton());
  EXPECT_EQ(window.installButton()->fill(), QColor(1, 117, 255));
  EXPECT_EQ(window.agreeButton()->image().toImage(),
            window_images::retinaPngImage("check_blue", QSize(16, 16), window.window()->devicePixelRatioF()).toImage());
}

TEST_F(WindowView, LanguageSelectorLightsUpUnderThePointer) {
  EXPECT_EQ(window.languageContainer()->background(), QColor(Qt::white));
  // The events go to the button, but the colour is read from the container around it, so the
  // button has to pass its hover state on.
  hover(window.languageButton());
  EXPECT_EQ(window.languageContainer()->background(), QColor(234, 234, 235));
  leave(window.languageButton());
  EXPECT_EQ(window.languageContainer()->background(), QColor(Qt::white));
}

TEST_F(WindowView, LanguageMenuSwitchesTextsAndBanners) {
  chooseLanguage(2);
  EXPECT_EQ(window.window()->windowTitle(), QStringLiteral("Lumora Download & Install"));
  EXPECT_EQ(window.languageTitleLabel()->text(), QStringLiteral("English"));
  EXPECT_EQ(window.agreeLabel()->text(), QStringLiteral("I have read and agree to"));
  EXPECT_EQ(window.licenseLabel()->text(), QStringLiteral("User Privacy Agreement"));
  EXPECT_EQ(window.installButton()->text(), QStringLiteral("Install Now"));
  // The link's text changed width with the language, so its clickable area must be laid out again
  // to cover the label exactly.
  EXPECT_EQ(window.licenseButton()->geometry(), window.licenseLabel()->geometry());
  click(window.installButton());
  EXPECT_EQ(window.bannerView()->image().toImage(), bannerFile("installer_banner1_en"));

  // Traditional Chinese on a fresh window: its own texts, the "zh" banners.
  DownloaderWindowController other;
  // The first window has already begun its install, which hides the language selector, so another
  // language needs a window still on its first page.
  other.window()->show();
  other.onLanguageMenuItem(1);
  EXPECT_EQ(other.window()->windowTitle(), QStringLiteral("Lumora 下載安裝"));
  EXPECT_EQ(other.noteLabel()->text(), QStringLiteral("覆蓋安裝會退出 Lumora，安裝完成將自啟動"));
  other.onInstallClicked();
  EXPECT_EQ(other.bannerView()->image().toImage(), bannerFile("installer_banner1_zh"));
}

TEST_F(WindowView, InstallClickShowsTheProgressPageAndLocksClosing) {
  click(window.installButton());
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0], "");
  EXPECT_FALSE(window.installButton()->isVisible());
  EXPECT_FALSE(window.languageContainer()->isVisible());
  EXPECT_TRUE(window.bannerView()->isVisible());
  EXPECT_TRUE(window.progressBar()->isVisible());
  EXPECT_EQ(window.statusLabel()->text(), QStringLiteral("正在下载，请稍等...  0%"));
  EXPECT_TRUE(window.slideTimerActive());
  EXPECT_FALSE(window.window()->closeButton()->isEnabled());
  // QWidget::close() returns false when the close event is refused. A refused close must neither
  // hide the window nor count as a manual exit.
  EXPECT_FALSE(window.window()->close());
  EXPECT_TRUE(window.window()->isVisible());
  EXPECT_TRUE(exits.empty());
  // Slides advance on the timer.
  window.onSlideTimer();
  // The timer handler is called directly, so the test need not wait for the interval. One call
  // moves from banner 1 to banner 2, in the "zh" set because the language is still the default.
  EXPECT_EQ(window.bannerView()->image().toImage(), bannerFile("installer_banner2_zh"));
}

TEST_F(WindowView, PasswordRequestIsShownInRed) {
  window.onInstallClicked();
  window.updateState(2);
  EXPECT_EQ(window.statusLabel()->textFormat(), Qt::RichText);
  const QString html = window.statusLabel()->text();
  EXPECT_TRUE(html.contains(QStringLiteral("color:#f43a3a\">需校验密码完成安装</span>"))) << html.toStdString();
  // Rich text collapses repeated spaces, so the gap before the percentage is written as two &nbsp;
  // here, while the plain form below uses two ordinary spaces.
  EXPECT_TRUE(html.contains(QStringLiteral("color:#616469\">正在安装，请稍等...&nbsp;&nbsp;95%</span>")))
      << html.toStdString();
  window.updateState(3);
  // The format has to go back to plain text together with the message. Left as rich text, the
  // label would draw the double space as one.
  EXPECT_EQ(window.statusLabel()->textFormat(), Qt::PlainText);
  EXPECT_EQ(window.statusLabel()->text(), QStringLiteral("正在安装，请稍等...  96%"));
}

TEST_F(WindowView, RetryLinkRestartsTheInstall) {
  window.onInstallClicked();
  // Moves the progress off zero first, so that the check for 0 after the retry proves a reset.
  window.updateProgress(90);
  window.onFinished(false, "USER_CANCEL_INSTALL");
  EXPECT_TRUE(window.retryButton()->isVisible());
  EXPECT_EQ(window.retryLabel()->text(), QStringLiteral("\u21bb  重试"));
  EXPECT_EQ(window.retryButton()->geometry(), window.retryLabel()->geometry());
  // QColor keeps 16 bits per channel and compares them exactly, so the expected colour is built
  // with fromRgbF. The nearest 8-bit values would not compare equal.
  EXPECT_EQ(window.statusLabel()->palette().color(QPalette::WindowText), QColor::fromRgbF(0.96f, 0.23f, 0.23f));
  EXPECT_FALSE(window.slideTimerActive());
  EXPECT_TRUE(window.window()->closeButton()->isEnabled());
  click(window.retryButton());
  EXPECT_EQ(retries, 1);
  EXPECT_FALSE(window.retryButton()->isVisible());
  EXPECT_EQ(window.statusLabel()->text(), QStringLiteral("正在下载，请稍等...  0%"));
  // The one-line place: 420 - 44 - 28 gives 348, so the label ends at 376, exactly where the
  // progress bar begins.
  EXPECT_EQ(window.statusLabel()->geometry(), QRect(0, 420 - 44 - 28, 640, 28));
  EXPECT_EQ(window.progressBar()->value(), 0);
  EXPECT_FALSE(window.window()->closeButton()->isEnabled());
}

TEST_F(WindowView, TheInstallStepShowsItsWaitAndItsAction) {
  window.onLanguageMenuItem(2);
  window.onInstallClicked();
  window.updateState(3);
  InstallNotice notice;
  notice.kind = InstallNotice::Kind::WaitingForLock;
  window.onInstallNotice(notice);
  EXPECT_EQ(window.statusLabel()->text(), QStringLiteral("Waiting for another installation to finish...  96%"));
  notice.kind = InstallNotice::Kind::Action;
  notice.text = "Setting up lumora (amd64)";
  window.onInstallNotice(notice);
  // An action that arrives during the wait does not replace the waiting text. Only after LockFree
  // does the next action show.
  EXPECT_EQ(window.statusLabel()->text(), QStringLiteral("Waiting for another installation to finish...  96%"));
  notice.kind = InstallNotice::Kind::LockFree;
  window.onInstallNotice(notice);
  // The notice object is reused, so it still carries the text set for the earlier action.
  notice.kind = InstallNotice::Kind::Action;
  window.onInstallNotice(notice);
  EXPECT_EQ(window.statusLabel()->text(), QStringLiteral("Installing, please wait...  96%  Setting up lumora (amd64)"));
  // However long the action, the line stays within the window.
  notice.text = "Preparing to configure " + std::string(100, 'x') + " (amd64)";
  window.onInstallNotice(notice);
  EXPECT_LE(window.statusLabel()->fontMetrics().horizontalAdvance(window.statusLabel()->text()), 640 - 48);
}

// Under the failure text, in the real fonts: every cause's sentence fits the line at least in
// its short form, in each language; the whole of it is the failure text's description.
TEST_F(WindowView, TheCauseLineFitsUnderTheFailureText) {
  const QRect line(48, 420 - 10 - 18, 544, 18);
  for (int language = 0; language < 3; ++language) {
    // Walks the causes by number, so the enumerators must stay contiguous from BadRequest to
    // Unknown. A cause added between them is covered without touching this test.
    for (int value = static_cast<int>(InstallCause::BadRequest); value <= static_cast<int>(InstallCause::Unknown);
         ++value) {
      InstallReport report;
      report.cause = static_cast<InstallCause>(value);
      if (report.cause == InstallCause::Dismissed) continue;
      report.detail = report.cause == InstallCause::Architecture ? "arm64 / amd64" : "libfoo-common (>= 2.4)";
      report.rootStatus = 3;
      SCOPED_TRACE(std::to_string(language) + " " + installCauseName(report.cause));
      window.onLanguageMenuItem(language);
      window.onInstallClicked();
      // The report comes before onFinished, so the cause is already known when the failure page is
      // built. Each round starts with onInstallClicked to leave the previous failure.
      window.onInstallReport(report);
      window.onFinished(false, "INSTALL_FAILED");
      const auto lang = static_cast<window_text::Language>(language);
      EXPECT_EQ(window.statusLabel()->text(),
                QString::fromStdString(window_text::failureText(lang, FailureCode::InstallFailed)));
      ASSERT_TRUE(window.causeLabel()->isVisible());
      EXPECT_EQ(window.causeLabel()->geometry(), line);
      const QString shown = window.causeLabel()->text();
      EXPECT_LE(window.causeLabel()->fontMetrics().horizontalAdvance(shown), line.width());
      const QString whole = QString::fromStdString(window_text::causeText(lang, report, {}));
      EXPECT_TRUE(shown == whole ||
                  shown == QString::fromStdString(window_text::causeText(lang, report, {false, false})))
          << shown.toStdString();
      EXPECT_EQ(window.statusLabel()->accessibleDescription(), whole);
      // Smaller than the failure text, and not red.
      EXPECT_LT(window.causeLabel()->font().pixelSize(), window.statusLabel()->font().pixelSize());
      EXPECT_NE(window.causeLabel()->palette().color(QPalette::WindowText),
                window.statusLabel()->palette().color(QPalette::WindowText));
    }
  }
  // A new attempt starts without it.
  window.onRetryClicked();
  EXPECT_FALSE(window.causeLabel()->isVisible());
  EXPECT_TRUE(window.statusLabel()->accessibleDescription().isEmpty());
}

TEST_F(WindowView, EveryFailureTextFitsItsLabelWhole) {
  // With the real fonts: a text too wide for one line takes two, and both fit the label, never
  // cut at its ends.
  const char* const codes[] = {"DOWNLOAD_FAILED", "DOWNLOAD_DISK_SPACE_INSUFFICIENT", "INSTALL_DISK_SPACE_INSUFFICIENT",
                               "INSTALL_FAILED", "USER_CANCEL_INSTALL", "INSTALL_AUTHORIZATION_UNAVAILABLE", ""};
  for (int language = 0; language < 3; ++language) {
    window.onLanguageMenuItem(language);
    for (const char* code : codes) {
      for (bool refused : {false, true}) {
        if (refused && *code) continue;  // the refusal once per language
        SCOPED_TRACE(std::to_string(language) + " " + code + (refused ? " refused" : ""));
        window.onInstallClicked();
        if (refused) {
          window.onRunRefused(window_model::RunRefusal::AnotherRun, "");
        } else {
          window.onFinished(false, code);
        }
        QLabel* status = window.statusLabel();
        // Measures the text wrapped at the label's width. The height of 1000 is just ample room,
        // so the result is the height the text needs and not a limit. A single word wider than the
        // label would show up as excess width.
        const QRect needed = status->fontMetrics().boundingRect(
            QRect(0, 0, status->width(), 1000), Qt::AlignHCenter | Qt::TextWordWrap, status->text());
        EXPECT_LE(needed.height(), status->height()) << status->text().toStdString();
        EXPECT_LE(needed.width(), status->width()) << status->text().toStdString();
        EXPECT_EQ(status->wordWrap(), window.state().statusWraps);
        if (!status->wordWrap()) {
          // The measurement above assumes wrapping, but a label without word wrap draws one line,
          // so its full width needs a check of its own.
          EXPECT_LE(status->fontMetrics().horizontalAdvance(status->text()), status->width());
        }
        // Its bottom stays clear of the progress bar.
        EXPECT_LE(status->geometry().bottom(), window.progressBar()->geometry().top());
      }
    }
  }
}

TEST_F(WindowView, PrivacyLinkOpensTheConfiguredPage) {
  test_settings::set(build_settings::Setting::PrivacyUrl, "https://127.0.0.1:9/legal/privacy");
  std::vector<QUrl> opened;
  // Replaces the opener so the click records the address instead of starting a browser. The lambda
  // refers to a local list, so no link may be clicked after the test body ends.
  window.setUrlOpener([&opened](const QUrl& url) { opened.push_back(url); });
  click(window.licenseButton());
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], QUrl(QStringLiteral("https://127.0.0.1:9/legal/privacy")));
  test_settings::clear();
}

TEST_F(WindowView, CloseButtonReportsTheManualExitOnce) {
  click(window.agreeButton());
  click(window.window()->closeButton());
  EXPECT_FALSE(window.window()->isVisible());
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].first, DownloaderExitStage::Configuration);
  // The unticked box decides the reason, and the stage is Configuration because no install had
  // started.
  EXPECT_EQ(exits[0].second, DownloaderExitReason::PrivacyAgreementNotAccepted);
  window.window()->show();
  // The window is shown and closed a second time, and the count must stay at one.
  window.window()->close();
  EXPECT_EQ(exits.size(), 1u);
}

TEST_F(WindowView, CompletionClosesTheWindowAfterAMomentWithoutReporting) {
  window.onInstallClicked();
  window.updateState(3);
  QElapsedTimer clock;
  // Started before the final state is set, so the measured time can't come out shorter than the
  // real delay. The limit of 590 leaves 10 ms for a timer that fires slightly early.
  clock.start();
  window.updateState(4);
  EXPECT_EQ(window.statusLabel()->text(), QStringLiteral("安装完成"));
  EXPECT_TRUE(window.window()->closeButton()->isEnabled());
  EXPECT_TRUE(window.isCloseEnabled());
  QTRY_VERIFY_WITH_TIMEOUT(!window.window()->isVisible(), 3000);
  EXPECT_GE(clock.elapsed(), 590);  // not before 0.6 seconds
  EXPECT_TRUE(exits.empty());
}

TEST_F(WindowView, StatesFromAnotherThreadArriveInOrder) {
  window.onInstallClicked();
  std::atomic<bool> raised{false};
  std::thread worker([this, &raised] {
    for (int percent = 10; percent <= 80; percent += 10) window.updateProgress(percent);
    window.updateState(1);
    // Blocks until the GUI thread has raised the window.
    window.bringToFrontForAuthorizationPrompt();
    raised = true;
    window.updateState(2);
  });
  // This wait runs the event loop, which the worker's blocked call needs in order to return.
  // Joining the thread first would leave the two threads waiting for each other.
  QTRY_VERIFY_WITH_TIMEOUT(raised.load(), 5000);
  worker.join();
  // The worker's last update may still be queued after the join, so the state is polled until it
  // reaches the 95 of state 2.
  QTRY_COMPARE_WITH_TIMEOUT(window.state().run.progress, 95.0, 2000);
  EXPECT_FALSE(window.state().statusSpans.empty());
  // On the GUI thread itself the raise runs at once instead of waiting for itself.
  window.bringToFrontForAuthorizationPrompt();
  EXPECT_TRUE(window.window()->isVisible());
}

TEST(WindowImages, EitherFileAloneGivesTheImageAtItsLogicalSize) {
  test_support::TempDir dir;
  QImage big(40, 40, QImage::Format_ARGB32);
  big.fill(Qt::red);
  // The file is the "_2x" twin of an image named "only_2x", hence the doubled suffix. Its 40
  // pixels stand for 20 logical ones, and no plain file lies beside it.
  ASSERT_TRUE(big.save(QString::fromStdString((dir / "only_2x_2x.png").string())));
  QImage small(20, 20, QImage::Format_ARGB32);
  small.fill(Qt::blue);
  ASSERT_TRUE(small.save(QString::fromStdString((dir / "only_1x.png").string())));
  // The image root is shared by all lookups, so it is saved here and restored before the built-in
  // images are checked below.
  const QString previous = window_images::imageRoot();
  window_images::setImageRoot(QString::fromStdString(dir.str()));

  for (qreal ratio : {1.0, 2.0}) {
    const QPixmap doubled = window_images::retinaPngImage("only_2x", QSize(20, 20), ratio);
    ASSERT_FALSE(doubled.isNull());
    // The logical size is the pixel size divided by the pixmap's own ratio, for example 40 / 2 =
    // 20. It must be 20 at both screen ratios, whichever file was found.
    EXPECT_EQ(doubled.deviceIndependentSize(), QSizeF(20, 20));
    const QPixmap single = window_images::retinaPngImage("only_1x", QSize(20, 20), ratio);
    ASSERT_FALSE(single.isNull());
    EXPECT_EQ(single.deviceIndependentSize(), QSizeF(20, 20));
  }
  EXPECT_TRUE(window_images::retinaPngImage("missing", QSize(20, 20), 1.0).isNull());
  window_images::setImageRoot(previous);

  // Every image the window names is built in, each "_2x" twin where the window asks for one.
  for (const char* name : {"installer_logo2", "translate", "check_blue", "check_gray", "installer_banner1_zh",
                           "installer_banner4_en"}) {
    EXPECT_FALSE(window_images::pngImage(name).isNull()) << name;
    EXPECT_FALSE(window_images::pngImage(QString::fromLatin1(name) + "_2x").isNull()) << name;
  }
  EXPECT_FALSE(window_images::pngImage("arrow").isNull());
}
