// The downloader's process body: the single-instance rule, the application icon, the
// delegate and the event loop. `main` is this with no hooks; the start-up benchmark passes one.
#pragma once

#include <functional>

class AppDelegate;

struct RunHooks {
  // Called once the window is up, before the event loop runs.
  std::function<void(AppDelegate&)> afterLaunch;
};

// Returns the process exit status: 0 in every case, a second instance included.
int runDownloaderApp(int argc, char** argv, const RunHooks& hooks = {});
