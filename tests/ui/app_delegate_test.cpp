// The delegate with a real DownloaderController over a scripted engine: the wiring in both
// directions, the thread hops, the raise before the password prompt, quit requests refused
// while a run is in progress, and the manual exit reported during termination.
#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>

#include <QApplication>
#include <filesystem>

#include "install/run_lock.h"
#include "log/logger.h"
#include "support/dev_server_fixture.h"
#include "support/log_capture.h"
#include "support/scripted_updater.h"
#include "support/settings_override.h"
#include "support/temp_dir.h"
#include "ui/AppDelegate.h"
#include "ui/DownloaderHoverButton.h"
#include "ui/window_views.h"
#include "ui_test_support.h"

using test_support::ScriptedUpdater;

namespace {

struct QuitProbe : QObject {
  bool reached = false;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != qApp || event->type() != QEvent::Quit) return false;
    reached = true;
    return true;
  }
};

// A scripted engine that also leaves a report of its install step for the controller.
class ReportingEngine : public ScriptedUpdater {
 public:
  ReportingEngine(Run run, InstallReport report) : ScriptedUpdater(std::move(run)), report_(std::move(report)) {}
  std::uint16_t startUpdate() override {
    const std::uint16_t result = ScriptedUpdater::startUpdate();
    installReport = report_;
    return result;
  }

 private:
  InstallReport report_;
};

class Delegate : public testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_DATA_HOME", home.str().c_str(), 1);
    // Telemetry goes nowhere: a closed loopback port.
    test_settings::set(build_settings::Setting::TelemetryUrl, "https://127.0.0.1:9/telemetry");
  }
  void TearDown() override { test_settings::clear(); }

  // The delegate with a controller whose every run plays `script` and leaves `report`.
  void launch(ScriptedUpdater::Run script, InstallReport report = {}) {
    delegate = std::make_unique<AppDelegate>([script, report] {
      return new DownloaderController([script, report] { return std::make_unique<ReportingEngine>(script, report); });
    });
    qApp->installEventFilter(delegate.get());
    // The case's own run lock, never the one of the machine's user.
    delegate->runLockFolder = lockFolder.str();
    delegate->applicationDidFinishLaunching();
    logPath = velto_log::get_log_path();
    window = delegate->windowController.get();
  }
  // A quit request as the system sends it; true when the delegate let it through (the probe,
  // installed first and so asked last, then keeps the test's application running).
  bool requestQuit() {
    QuitProbe probe;
    qApp->installEventFilter(&probe);
    if (delegate) {  // the delegate must be asked first: filters installed last run first
      qApp->removeEventFilter(delegate.get());
      qApp->installEventFilter(delegate.get());
    }
    QEvent quit(QEvent::Quit);
    QCoreApplication::sendEvent(qApp, &quit);
    qApp->removeEventFilter(&probe);
    return probe.reached;
  }
  void terminate() {
    qApp->removeEventFilter(delegate.get());
    delegate->applicationWillTerminate();
  }

  test_support::TempDir home;
  test_support::TempDir lockFolder;
  std::unique_ptr<AppDelegate> delegate;
  DownloaderWindowController* window = nullptr;
  std::string logPath;
};

}  // namespace

TEST_F(Delegate, QuitIsRefusedDuringARunAndTheManualExitIsReportedAfterAFailure) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  launch([released](ScriptedUpdater& engine) {
    engine.send(UpdateStatus::Progress, 30);
    released.wait();
    engine.send(UpdateStatus::DownloadFailed, 0);
    return AbstractUpdater::kFailure;
  });
  ASSERT_TRUE(window->window()->isVisible());
  QTest::mouseClick(window->installButton(), Qt::LeftButton);
  QTRY_COMPARE_WITH_TIMEOUT(window->statusLabel()->text(), QStringLiteral("正在下载，请稍等...  30%"), 5000);
  EXPECT_TRUE(delegate->controller->isRunning());

  EXPECT_FALSE(requestQuit());
  EXPECT_FALSE(window->window()->close());
  EXPECT_TRUE(window->window()->isVisible());
  EXPECT_FALSE(window->state().manualExitRecorded);

  release.set_value();
  QTRY_COMPARE_WITH_TIMEOUT(window->statusLabel()->text(), QStringLiteral("下载失败，请检查网络后重试"), 5000);
  EXPECT_TRUE(window->isCloseEnabled());
  EXPECT_TRUE(requestQuit());
  EXPECT_TRUE(window->state().manualExitRecorded);
  terminate();
  EXPECT_TRUE(test_support::logContains(logPath, "Downloader manually closed: stage=failure, reason=download_failed"));
}

TEST_F(Delegate, PasswordPromptRaisesTheWindowAndACancelOffersTheRetry) {
  launch([](ScriptedUpdater& engine) {
    engine.send(UpdateStatus::Progress, 85);
    engine.send(UpdateStatus::VerificationPassed, 90);
    // The controller's state callback waits here until the window has been raised.
    engine.send(UpdateStatus::Installing, 95);
    engine.send(UpdateStatus::InstallCancelled, 0);
    return AbstractUpdater::kFailure;
  });
  window->window()->showMinimized();
  window->onInstallClicked();
  QTRY_VERIFY_WITH_TIMEOUT(window->retryButton()->isVisible(), 5000);
  EXPECT_FALSE(window->window()->isMinimized());
  EXPECT_EQ(window->state().failureReason, DownloaderExitReason::InstallCancelled);
  EXPECT_EQ(window->state().run.progress, 95);

  // The retry runs the installer of the failed run again; this engine cannot, so it fails.
  QTest::mouseClick(window->retryButton(), Qt::LeftButton);
  QTRY_COMPARE_WITH_TIMEOUT(window->statusLabel()->text(), QStringLiteral("下载安装失败，请重试"), 5000);
  EXPECT_EQ(window->state().failureReason, DownloaderExitReason::InstallFailed);
  terminate();
}

TEST_F(Delegate, ACompletedRunClosesTheWindowAndReportsNoManualExit) {
  launch([](ScriptedUpdater& engine) {
    engine.send(UpdateStatus::Progress, 85);
    engine.send(UpdateStatus::Installing, 96);
    engine.send(UpdateStatus::Installing, 100);
    return AbstractUpdater::kSuccess;
  });
  window->onInstallClicked();
  QTRY_VERIFY_WITH_TIMEOUT(window->state().automaticTermination, 5000);
  QTRY_VERIFY_WITH_TIMEOUT(!window->window()->isVisible(), 3000);
  EXPECT_TRUE(requestQuit());
  terminate();
  EXPECT_TRUE(test_support::logContains(logPath, "Download and install completed successfully"));
  EXPECT_FALSE(test_support::logContains(logPath, "manually closed"));
}

TEST_F(Delegate, ClosingTheConfigurationPageReportsBeforeStart) {
  launch([](ScriptedUpdater&) { return AbstractUpdater::kFailure; });
  EXPECT_TRUE(window->window()->close());
  terminate();
  EXPECT_TRUE(
      test_support::logContains(logPath, "Downloader manually closed: stage=configuration, reason=before_start"));
}

TEST_F(Delegate, TheEventLoopEndsOnlyWhenTheWindowMayClose) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  launch([released](ScriptedUpdater& engine) {
    engine.send(UpdateStatus::Progress, 10);
    released.wait();
    engine.send(UpdateStatus::DownloadFailed, 0);
    return AbstractUpdater::kFailure;
  });
  bool quitRefused = false;
  bool safetyFired = false;
  // The timers go with this case: the safety one must not fire into a later case of the program.
  QObject timers;
  window->onInstallClicked();
  // The case's steps, each taken on a look of the loop once the window shows what it waits for.
  enum class Step { Quit, AfterQuit, Close, Done } step = Step::Quit;
  QTimer steps;
  QObject::connect(&steps, &QTimer::timeout, [&] {
    if (step == Step::Quit && window->statusLabel()->text() == QStringLiteral("正在下载，请稍等...  10%")) {
      // An ordinary quit while the run is going: refused, the loop keeps running.
      QCoreApplication::quit();
      step = Step::AfterQuit;
    } else if (step == Step::AfterQuit) {
      // The loop took another look after the quit.
      quitRefused = window->window()->isVisible();
      release.set_value();
      step = Step::Close;
    } else if (step == Step::Close && window->isCloseEnabled()) {
      // After the failure the close button works and ends the loop.
      step = Step::Done;
      window->window()->closeButton()->click();
    }
  });
  steps.start(5);
  QTimer::singleShot(10000, &timers, [&] {
    safetyFired = true;
    QCoreApplication::exit(1);
  });
  EXPECT_EQ(QApplication::exec(), 0);
  if (step == Step::Quit || step == Step::AfterQuit) release.set_value();  // the engine ends either way
  EXPECT_TRUE(quitRefused);
  EXPECT_FALSE(safetyFired);
  terminate();
  EXPECT_TRUE(test_support::logContains(logPath, "Downloader manually closed: stage=failure, reason=download_failed"));
}

TEST_F(Delegate, TheInstallStepsNoticesAndCauseReachTheWindowFromTheWorker) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  InstallReport report;
  report.cause = InstallCause::MaintainerScript;
  report.rootStatus = 75;
  launch(
      [released](ScriptedUpdater& engine) {
        engine.send(UpdateStatus::Installing, 96);
        InstallNotice notice;
        notice.kind = InstallNotice::Kind::WaitingForLock;
        engine.installNoticeCallback(notice);
        released.wait();
        notice.kind = InstallNotice::Kind::LockFree;
        engine.installNoticeCallback(notice);
        notice.kind = InstallNotice::Kind::Action;
        notice.text = "Setting up lumora (amd64)";
        engine.installNoticeCallback(notice);
        engine.send(UpdateStatus::InstallFailed, 0);
        return AbstractUpdater::kFailure;
      },
      report);
  window->onLanguageMenuItem(2);
  window->onInstallClicked();
  QTRY_COMPARE_WITH_TIMEOUT(window->statusLabel()->text(),
                            QStringLiteral("Waiting for another installation to finish...  96%"), 5000);
  release.set_value();
  QTRY_VERIFY_WITH_TIMEOUT(window->isCloseEnabled(), 5000);
  EXPECT_EQ(window->statusLabel()->text(), QStringLiteral("Download or installation failed. Please try again."));
  EXPECT_TRUE(window->causeLabel()->isVisible());
  EXPECT_EQ(window->causeLabel()->text(), QStringLiteral("The package's setup script failed."));
  terminate();
}

TEST_F(Delegate, TheRunLockIsHeldForARunOnlyAndAnotherRunsLockRefusesTheWindowsRequest) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  launch([released](ScriptedUpdater& engine) {
    engine.send(UpdateStatus::Progress, 30);
    released.wait();
    engine.send(UpdateStatus::DownloadFailed, 0);
    return AbstractUpdater::kFailure;
  });
  // An open window that is not running leaves the lock to lumora-install.
  {
    run_lock::RunLock terminal(run_lock::Holder::Terminal);
    EXPECT_EQ(terminal.acquire(lockFolder.str()), run_lock::RunLock::Result::Acquired);

    // Install Now while it runs: nothing starts, the window says why and may close.
    window->window()->show();
    window->onInstallClicked();
    EXPECT_FALSE(delegate->controller->isRunning());
    EXPECT_EQ(window->statusLabel()->text(), QStringLiteral("另一个 Lumora 安装正在进行，请等它结束后重试"));
    EXPECT_TRUE(window->retryButton()->isVisibleTo(window->window()));
    EXPECT_TRUE(window->isCloseEnabled());
    EXPECT_EQ(window->window()->focusWidget(), window->retryButton());
  }
  // Once it is gone, the retry link starts the run, which holds the lock while it runs...
  QTest::mouseClick(window->retryButton(), Qt::LeftButton);
  QTRY_COMPARE_WITH_TIMEOUT(window->statusLabel()->text(), QStringLiteral("正在下载，请稍等...  30%"), 5000);
  EXPECT_TRUE(delegate->controller->isRunning());
  run_lock::RunLock during(run_lock::Holder::Terminal);
  EXPECT_EQ(during.acquire(lockFolder.str()), run_lock::RunLock::Result::Busy);
  EXPECT_EQ(during.holder(), run_lock::Holder::Window);

  // ...and lets it go with its failure.
  release.set_value();
  QTRY_COMPARE_WITH_TIMEOUT(window->statusLabel()->text(), QStringLiteral("下载失败，请检查网络后重试"), 5000);
  EXPECT_EQ(during.acquire(lockFolder.str()), run_lock::RunLock::Result::Acquired);
  during.release();
  terminate();
}

TEST_F(Delegate, AnotherRunsLogIsLeftAloneAndTheNextRunOfTheWindowHasItsOwn) {
  launch([](ScriptedUpdater& engine) {
    engine.send(UpdateStatus::DownloadFailed, 0);
    return AbstractUpdater::kFailure;
  });
  struct stat before {};
  ASSERT_EQ(stat(logPath.c_str(), &before), 0);
  // What lumora-install does at its start while the window is idle: a new file in its place.
  std::filesystem::remove(logPath);
  test_support::writeFile(logPath, "the other run's log\n");
  // Held open, as that run's own logger does, so that a file made later cannot be given its
  // inode number again, and so that what happens to it can be read afterwards.
  const int otherLog = open(logPath.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(otherLog, 0);
  struct stat other {};
  ASSERT_EQ(fstat(otherLog, &other), 0);

  window->onInstallClicked();
  QTRY_COMPARE_WITH_TIMEOUT(window->statusLabel()->text(), QStringLiteral("下载失败，请检查网络后重试"), 5000);
  struct stat after {};
  ASSERT_EQ(stat(logPath.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, other.st_ino) << "the window's run wrote into another run's log";
  EXPECT_TRUE(test_support::logContains(logPath, "Download or install failed"));
  EXPECT_FALSE(test_support::readFile(logPath).find("the other run's log") != std::string::npos);
  char otherText[64] = {};
  const ssize_t read = pread(otherLog, otherText, sizeof otherText - 1, 0);
  EXPECT_EQ(std::string(otherText, read > 0 ? static_cast<std::size_t>(read) : 0), "the other run's log\n");
  close(otherLog);
  terminate();
}

// Closed after a failure while lumora-install runs: that run owns the file at the log's path,
// so the manual exit's report sends no log rather than the other run's.
TEST_F(Delegate, ClosedWhileAnotherRunHoldsTheLockTheReportSendsNotItsLog) {
  test_support::TempDir serverRoot;
  test_support::TestServer server(serverRoot.path());
  server.useForSettings();
  launch([](ScriptedUpdater& engine) {
    engine.send(UpdateStatus::DownloadFailed, 0);
    return AbstractUpdater::kFailure;
  });
  window->onInstallClicked();
  QTRY_COMPARE_WITH_TIMEOUT(window->statusLabel()->text(), QStringLiteral("下载失败，请检查网络后重试"), 5000);
  // The failure's own report has gone; only the manual exit's counts.
  server->clearRecords();
  run_lock::RunLock terminal(run_lock::Holder::Terminal);
  ASSERT_EQ(terminal.acquire(lockFolder.str()), run_lock::RunLock::Result::Acquired);
  std::filesystem::remove(logPath);
  test_support::writeFile(logPath, "the other run's log\n");

  window->recordManualExitIfNeeded();
  terminate();
  const auto uploads = server->telemetryUploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_NE(uploads[0].data.find("\"manual\""), std::string::npos) << uploads[0].data;
  EXPECT_FALSE(uploads[0].hasFile) << uploads[0].fileContent;
  EXPECT_EQ(test_support::readFile(logPath), "the other run's log\n");
}
