// Every window state in the three languages, painted offscreen into PNG files under the build
// tree (screenshots/), so a person can look at them; a few pixels are checked on the way.
#include <gtest/gtest.h>

#include <QDir>
#include <QTest>
#include <functional>

#include "ui/DownloaderHoverButton.h"
#include "ui/DownloaderWindowController.h"
#include "ui/window_views.h"
#include "ui_test_support.h"

namespace {

// One picture: name becomes the part of the file name after the language, and setUp brings a
// freshly shown window to the wanted state. An ASSERT inside setUp leaves only the lambda, so the
// picture is still taken after the failure is recorded.
struct Scene {
  const char* name;
  std::function<void(DownloaderWindowController&)> setUp;
};

// Each scene gets a window of its own, so it repeats the run from the start (usually
// onInstallClicked) and never builds on the scene above it.
const Scene kScenes[] = {
    {"01-configuration", [](DownloaderWindowController&) {}},
    {"02-agreement-unchecked", [](DownloaderWindowController& w) { w.onAgreeChanged(); }},
    {"03-install-hovered",
     [](DownloaderWindowController& w) {
       // Sent straight to the button, so the hover does not depend on where a real pointer is.
       // sendEvent returns after delivery, which is why an event on the stack will do.
       QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
       QCoreApplication::sendEvent(w.installButton(), &enter);
     }},
    {"04-download-started", [](DownloaderWindowController& w) { w.onInstallClicked(); }},
    {"05-downloading-42",
     [](DownloaderWindowController& w) {
       w.onInstallClicked();
       w.updateProgress(42);
     }},
    {"06-verifying",
     [](DownloaderWindowController& w) {
       w.onInstallClicked();
       // The slideshow is stepped by hand, so the scene need not wait for a timer to reach a later
       // slide.
       w.onSlideTimer();
       w.updateProgress(85);
       // States go in as plain numbers: 1 is verifying, 2 waiting for the password, 3 installing,
       // 4 completed.
       w.updateState(1);
     }},
    {"07-waiting-for-password",
     [](DownloaderWindowController& w) {
       w.onInstallClicked();
       w.onSlideTimer();
       w.onSlideTimer();
       w.updateState(2);
     }},
    {"08-installing",
     [](DownloaderWindowController& w) {
       w.onInstallClicked();
       for (int i = 0; i < 3; ++i) w.onSlideTimer();
       w.updateState(2);
       w.updateState(3);
     }},
    {"09-completed",
     [](DownloaderWindowController& w) {
       w.onInstallClicked();
       w.updateState(3);
       w.updateState(4);
     }},
    {"10-failed-network",
     [](DownloaderWindowController& w) {
       w.onInstallClicked();
       w.updateProgress(37);
       w.onFinished(false, "DOWNLOAD_FAILED");
     }},
    {"11-failed-disk-space",
     [](DownloaderWindowController& w) {
       w.onInstallClicked();
       w.onFinished(false, "DOWNLOAD_DISK_SPACE_INSUFFICIENT");
     }},
    {"12-failed-install-space",
     [](DownloaderWindowController& w) {
       w.onInstallClicked();
       w.onFinished(false, "INSTALL_DISK_SPACE_INSUFFICIENT");
     }},
    {"13-cancelled-with-retry",
     [](DownloaderWindowController& w) {
       w.onInstallClicked();
       w.updateProgress(90);
       w.updateState(2);
       w.onFinished(false, "USER_CANCEL_INSTALL");
     }},
    {"14-failed-other",
     [](DownloaderWindowController& w) {
       w.onInstallClicked();
       w.updateState(3);
       w.onFinished(false, "INSTALL_FAILED");
     }},
    {"15-keyboard-focus-on-install",
     [](DownloaderWindowController& w) {
       w.window()->activateWindow();
       // The focus and its ring need an active window, so the Tab keys wait for the activation.
       ASSERT_TRUE(QTest::qWaitForWindowActive(w.window()));
       // Once around the tab order (the close button included), back to Install Now, which
       // then shows its focus ring.
       for (int i = 0; i < 5; ++i) QTest::keyClick(w.window(), Qt::Key_Tab);
       // Starting on Install Now, the five Tabs reach the close button, language selector,
       // agreement box, agreement link and Install Now again. Another stop in the tab order would
       // need another Tab.
       ASSERT_TRUE(w.installButton()->focusRingVisible());
     }},
    {"16-installing-action",
     [](DownloaderWindowController& w) {
       w.onInstallClicked();
       w.updateState(3);
       InstallNotice notice;
       notice.kind = InstallNotice::Kind::Action;
       notice.text = "Setting up lumora (amd64)";
       w.onInstallNotice(notice);
     }},
    {"17-waiting-for-lock",
     [](DownloaderWindowController& w) {
       w.onInstallClicked();
       w.updateState(3);
       InstallNotice notice;
       notice.kind = InstallNotice::Kind::WaitingForLock;
       w.onInstallNotice(notice);
     }},
    {"18-failed-with-cause",
     [](DownloaderWindowController& w) {
       w.onInstallClicked();
       w.updateState(3);
       InstallReport report;
       report.cause = InstallCause::Dependency;
       report.detail = "lumora : Depends: libfoo-common (>= 2.4) but it is not installable";
       // Given before onFinished, so the cause is already known when the failure arrives.
       w.onInstallReport(report);
       w.onFinished(false, "INSTALL_FAILED");
     }},
    {"19-authorization-unavailable",
     [](DownloaderWindowController& w) {
       w.onInstallClicked();
       w.updateState(2);
       w.onFinished(false, "INSTALL_AUTHORIZATION_UNAVAILABLE");
     }},
    {"20-another-run-holds-the-lock",
     [](DownloaderWindowController& w) {
       w.onInstallClicked();
       w.onRunRefused(window_model::RunRefusal::AnotherRun, "");
     }},
};

// Indexed by the number given to onLanguageMenuItem (0, 1, 2). In another order the files would
// carry the wrong language in their names.
const char* const kLanguages[] = {"zh-Hans", "zh-Hant", "en"};

}  // namespace

// Takes 3 x 20 = 60 pictures, each from a new controller, so no state leaks between them. The
// language bound is written out as 3 and has to grow with kLanguages.
TEST(WindowScreenshots, EveryStateInEveryLanguage) {
  const QDir dir(QStringLiteral(LUMORA_SCREENSHOT_DIR));
  // Creates the directory itself with any missing parents, and also succeeds when it already
  // exists.
  ASSERT_TRUE(dir.mkpath(QStringLiteral(".")));
  for (int language = 0; language < 3; ++language) {
    for (const Scene& scene : kScenes) {
      SCOPED_TRACE(std::string(kLanguages[language]) + " " + scene.name);
      DownloaderWindowController window;
      window.onLanguageMenuItem(language);
      // Language first, then show, then setUp: the scene's texts appear in that language, and
      // focus and activation need a visible window.
      window.window()->show();
      scene.setUp(window);
      const QImage picture = ui_test::grabWindow(window);
      ASSERT_FALSE(picture.isNull());
      // For example en-05-downloading-42.png.
      const QString file = dir.filePath(QStringLiteral("%1-%2.png").arg(kLanguages[language], scene.name));
      EXPECT_TRUE(picture.save(file, "PNG")) << file.toStdString();
      // The content background is white wherever nothing is drawn (bottom-left corner).
      EXPECT_EQ(ui_test::contentPixel(picture, 2, 418), QColor(Qt::white));
    }
  }
}

TEST(WindowScreenshots, InstallButtonIsPaintedInItsColour) {
  DownloaderWindowController window;
  window.window()->show();
  // The middle of the button's left edge: the title never reaches it.
  EXPECT_EQ(ui_test::contentPixel(ui_test::grabWindow(window), 226, 270), QColor(1, 117, 255));
  // The agreement starts out checked, so this call unchecks it and disables the button. The
  // expected colour is the enabled one mixed half and half with white: (1 + 255) / 2 = 128, (117 +
  // 255) / 2 = 186, and 255 stays.
  window.onAgreeChanged();
  EXPECT_EQ(ui_test::contentPixel(ui_test::grabWindow(window), 226, 270), QColor(128, 186, 255));
}
