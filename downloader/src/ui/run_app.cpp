#include "ui/run_app.h"

#include <fontconfig/fontconfig.h>

#include <QApplication>
#include <QIcon>
#include <QStyle>
#include <QStyleFactory>
#include <QTimer>
#include <thread>

#include "logger.h"
#include "ui/AppDelegate.h"
#include "ui/single_instance.h"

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

  single_instance::Guard instance;
  if (!instance.claim()) return 0;  // the running instance comes to the front instead

  QApplication::setQuitOnLastWindowClosed(AppDelegate::applicationShouldTerminateAfterLastWindowClosed());
  AppDelegate delegate;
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
