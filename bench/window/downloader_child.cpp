// The downloader's own start-up path (single instance, icon, log, controller, window) with a
// report of the first paint.
#include "first_paint.h"
#include "ui/AppDelegate.h"
#include "ui/run_app.h"
#include "ui/window_views.h"

int main(int argc, char** argv) {
  RunHooks hooks;
  hooks.afterLaunch = [](AppDelegate& delegate) { reportFirstPaintAndExit(delegate.windowController->window()); };
  return runDownloaderApp(argc, argv, hooks);
}
