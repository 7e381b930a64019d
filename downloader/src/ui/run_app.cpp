#include "ui/run_app.h"

#include <fontconfig/fontconfig.h>

#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QStyle>
#include <QStyleFactory>
#include <QTimer>
#include <cstdio>
#include <thread>

#include "install/run_lock.h"
#include "log/logger.h"
#include "ui/AppDelegate.h"
#include "ui/single_instance.h"

namespace {

// On standard error always; in a message box too when there is a screen to show it on.
void refuseToStart(const QString& text) {
  std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
  const QString platform = QGuiApplication::platformName();
  if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) return;
  QMessageBox::warning(nullptr, QStringLiteral("Lumora"), text);
}

}  // namespace

int runDownloaderApp(int argc, char** argv, const RunHooks& hooks) {
  // Reading the font configuration is the longest step before the first picture; it runs
  // while the application connects to the display, and is joined before any text is measured.
  std::thread fontWarmUp([] { FcInit(); });
  QApplication app(argc, argv);
  fontWarmUp.join();
  QApplication::setApplicationName(QStringLiteral("lumora-downloader"));
  QApplication::setDesktopFileName(QStringLiteral("lumora-downloader"));
  // The window keeps its light look whatever the desktop's theme (its menu included).
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  QApplication::setPalette(QApplication::style()->standardPalette());

  // One window per user, running or not: a second one brings the first to the front instead.
  single_instance::Guard instance;
  if (!instance.claim()) return 0;

  // The run lock, before the log: its set-up recreates the file, which must stay the running
  // run's while lumora-install runs. The delegate lets it go once the log is set up, and takes
  // it again for each run of the window.
  AppDelegate delegate(hooks.controllerFactory);
  switch (delegate.runLock.acquire()) {
    case run_lock::RunLock::Result::Acquired: break;
    case run_lock::RunLock::Result::Busy:
    case run_lock::RunLock::Result::Unavailable:
      refuseToStart(QString::fromStdString(delegate.runLock.refusal()));
      return 1;
  }

  QApplication::setQuitOnLastWindowClosed(AppDelegate::applicationShouldTerminateAfterLastWindowClosed());
  app.installEventFilter(&delegate);
  delegate.applicationDidFinishLaunching();
  if (!instance.error().isEmpty()) {
    VLOG_WARN("Single-instance socket unavailable: %s", instance.error().toUtf8().constData());
  }
  instance.onRaiseRequested = [&delegate] {
    VLOG_INFO("Another instance asked for the window");
    if (delegate.windowController) delegate.windowController->bringToFrontForAuthorizationPrompt();
  };
  if (hooks.afterLaunch) hooks.afterLaunch(delegate);
  // The icon is decoded once the window is up: it is not needed for the first picture.
  // A missing or unreadable icon leaves the default one.
  QTimer::singleShot(0, &app, [] {
    const QIcon icon(QStringLiteral(":/icons/installer_app_icon_box.png"));
    if (!icon.availableSizes().isEmpty()) QApplication::setWindowIcon(icon);
  });

  QApplication::exec();
  app.removeEventFilter(&delegate);
  delegate.applicationWillTerminate();
  return 0;
}
