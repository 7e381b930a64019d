// The downloader's process body: the one-run lock and the single-instance rule, the
// application icon, the delegate and the event loop. `main` is this with no hooks; the start-up
// benchmark and the window's test program pass some.
#pragma once

#include <functional>

class AppDelegate;

class DownloaderController;

struct RunHooks {
  // Called once the window is up, before the event loop runs.
  std::function<void(AppDelegate&)> afterLaunch;
  // Makes the one controller; empty: the real one (test programs pass one over a scripted engine).
  std::function<DownloaderController*()> controllerFactory;
};

// Returns the process exit status: 0 when the window ran, and for a second window that handed
// over to the first; 1 when another Lumora run (lumora-install) holds the lock, or when there
// is no private folder for the lock.
int runDownloaderApp(int argc, char** argv, const RunHooks& hooks = {});
