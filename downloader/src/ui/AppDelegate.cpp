#include "ui/AppDelegate.h"

#include <sys/stat.h>

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>

#include "log/logger.h"
#include "log/qt_messages.h"

namespace {

// A worker-thread callback that hands its value to the window's method on the GUI thread, in
// the order the worker sent it; nothing once the window is gone.
template <typename Value>
std::function<void(const Value&)> onGuiThread(QPointer<DownloaderWindowController> window,
                                              void (DownloaderWindowController::*method)(const Value&)) {
  return [window, method](const Value& value) {
    QMetaObject::invokeMethod(
        qApp,
        [window, method, value] {
          if (DownloaderWindowController* target = window.data()) (target->*method)(value);
        },
        Qt::QueuedConnection);
  };
}

}  // namespace

AppDelegate::AppDelegate(ControllerFactory factory) : factory_(std::move(factory)) {
  if (!factory_) factory_ = [] { return new DownloaderController(); };
}

AppDelegate::~AppDelegate() {
  delete controller;
  controller = nullptr;
}

void AppDelegate::applicationDidFinishLaunching() {
  velto_log::init_logger("Lumora", "downloader.log", velto_log::StorageMode::Encrypted);
  qt_messages::routeToLog();
  noteLog();
  // Taken for the log's set-up only: until Install Now, lumora-install may run.
  runLock.release();
  controller = factory_();
  windowController = std::make_unique<DownloaderWindowController>();
  windowController->showCentered();

  QPointer<AppDelegate> self(this);
  windowController->setInstallCallback([self](const std::string& installPath) {
    if (self && self->controller && self->beginRun()) self->controller->startDownload(installPath);
  });
  windowController->setRetryInstallCallback([self] {
    if (self && self->controller && self->beginRun()) self->controller->retryInstall();
  });
  windowController->setManualExitCallback([self](DownloaderExitStage stage, DownloaderExitReason reason) {
    if (self && self->controller) self->controller->recordManualExit(stage, reason);
  });

  // The window outlives the worker (applicationWillTerminate joins it first), so the worker
  // may read the weak reference.
  QPointer<DownloaderWindowController> window(windowController.get());
  controller->stateCallback = [self, window](DownloaderState state, int value, const std::string& text) {
    if (precedesPasswordPrompt(state, value)) {
      // Waits for the GUI thread, so the window is in front when the password prompt opens.
      if (DownloaderWindowController* target = window.data()) target->bringToFrontForAuthorizationPrompt();
    }
    QMetaObject::invokeMethod(
        qApp,
        [self, window, state, value, text] {
          // The worker has made its last report (the log upload included) before a Failed
          // state: the lock, and with it the log, may go to another run now. After a success
          // the window closes and the process ends holding it.
          if (state == DownloaderState::Failed && self && self->runLock.held()) {
            self->runLock.release();
            VLOG_INFO("Run ended: the run lock is free for other runs");
          }
          if (DownloaderWindowController* target = window.data()) target->onStateChanged(state, value, text);
        },
        Qt::QueuedConnection);
  };
  // The same queue as the states, so a report or cause is in place before its Failed state.
  controller->installNoticeCallback = onGuiThread(window, &DownloaderWindowController::onInstallNotice);
  controller->installReportCallback = onGuiThread(window, &DownloaderWindowController::onInstallReport);
  controller->failureCauseCallback = onGuiThread(window, &DownloaderWindowController::onFailureCause);
}

bool AppDelegate::beginRun() {
  switch (runLock.acquire(runLockFolder)) {
    case run_lock::RunLock::Result::Acquired: break;
    case run_lock::RunLock::Result::Busy:
      VLOG_WARN("Another Lumora run holds the run lock; the window's run does not start");
      windowController->onRunRefused(window_model::RunRefusal::AnotherRun, runLock.refusal());
      return false;
    case run_lock::RunLock::Result::Unavailable:
      VLOG_ERROR("No run lock: %s", runLock.error().c_str());
      windowController->onRunRefused(window_model::RunRefusal::NoRunFolder, runLock.refusal());
      return false;
  }
  if (!logIsOurs()) takeLogBack();
  return true;
}

void AppDelegate::takeLogBack() {
  // Another run recreated the file meanwhile; that log is its run's, and this run's is new.
  velto_log::close_logger();
  velto_log::init_logger("Lumora", "downloader.log", velto_log::StorageMode::Encrypted);
  noteLog();
  VLOG_INFO("Log set up again: another Lumora run had replaced it");
}

bool AppDelegate::logIsOurs() const {
  const std::string path = velto_log::get_log_path();
  if (path.empty()) return true;  // no log file at all: nothing to take back
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && st.st_dev == logDevice_ && st.st_ino == logInode_;
}

void AppDelegate::noteLog() {
  struct stat st {};
  const std::string path = velto_log::get_log_path();
  if (!path.empty() && lstat(path.c_str(), &st) == 0) {
    logDevice_ = st.st_dev;
    logInode_ = st.st_ino;
  }
}

bool AppDelegate::applicationShouldTerminate() {
  if (!windowController) return true;
  return windowController->shouldTerminate();
}

void AppDelegate::applicationWillTerminate() {
  // The manual exit's report sends the log: this window's, never one another run left behind.
  // While another run holds the lock its log is left alone, and the report sends none.
  if (controller && !logIsOurs()) {
    if (runLock.acquire(runLockFolder) == run_lock::RunLock::Result::Acquired) {
      takeLogBack();
    } else {
      controller->withholdLog();
    }
  }
  if (controller) {
    controller->shutdown();
    delete controller;
    controller = nullptr;
  }
  velto_log::close_logger();
}

bool AppDelegate::eventFilter(QObject* watched, QEvent* event) {
  if (watched == QCoreApplication::instance() && event->type() == QEvent::Quit && !applicationShouldTerminate()) {
    return true;  // refused silently
  }
  return QObject::eventFilter(watched, event);
}
