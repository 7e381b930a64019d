#include "ui/AppDelegate.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>

#include "logger.h"
#include "qt_messages.h"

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
  controller = factory_();
  windowController = std::make_unique<DownloaderWindowController>();
  windowController->showCentered();

  QPointer<AppDelegate> self(this);
  windowController->setInstallCallback([self](const std::string& installPath) {
    if (self && self->controller) self->controller->startDownload(installPath);
  });
  windowController->setRetryInstallCallback([self] {
    if (self && self->controller) self->controller->retryInstall();
  });
  windowController->setManualExitCallback([self](DownloaderExitStage stage, DownloaderExitReason reason) {
    if (self && self->controller) self->controller->recordManualExit(stage, reason);
  });

  // The window outlives the worker (applicationWillTerminate joins it first), so the worker
  // may read the weak reference.
  QPointer<DownloaderWindowController> window(windowController.get());
  controller->stateCallback = [window](DownloaderState state, int value, const std::string& text) {
    if (precedesPasswordPrompt(state, value)) {
      // Waits for the GUI thread, so the window is in front when the password prompt opens.
      if (DownloaderWindowController* target = window.data()) target->bringToFrontForAuthorizationPrompt();
    }
    QMetaObject::invokeMethod(
        qApp,
        [window, state, value, text] {
          if (DownloaderWindowController* target = window.data()) target->onStateChanged(state, value, text);
        },
        Qt::QueuedConnection);
  };
  // The same queue as the states, so the report is in place before its Failed state.
  controller->installNoticeCallback = [window](const InstallNotice& notice) {
    QMetaObject::invokeMethod(
        qApp,
        [window, notice] {
          if (DownloaderWindowController* target = window.data()) target->onInstallNotice(notice);
        },
        Qt::QueuedConnection);
  };
  controller->installReportCallback = [window](const InstallReport& report) {
    QMetaObject::invokeMethod(
        qApp,
        [window, report] {
          if (DownloaderWindowController* target = window.data()) target->onInstallReport(report);
        },
        Qt::QueuedConnection);
  };
}

bool AppDelegate::applicationShouldTerminate() {
  if (!windowController) return true;
  return windowController->shouldTerminate();
}

void AppDelegate::applicationWillTerminate() {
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
