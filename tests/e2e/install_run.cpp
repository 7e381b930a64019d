/*
 * Serves the package from a local folder and gives each test a controller to start itself. The
 * controller's callback appends to `states` under `mutex` and signals `changed`, which
 * waitForEnd() sleeps on until the newest entry is Completed or Failed.
 */
#include "install_run.h"

#include <chrono>
#include <thread>

#include "pause.h"
#include "support/log_capture.h"
#include "support/settings_override.h"
#include "support/throwaway_system.h"

namespace fs = std::filesystem;

namespace e2e {

namespace {
void noPause(std::chrono::milliseconds) {}
}  // namespace

void InstallRun::SetUp() {
  LUMORA_SKIP_OUTSIDE_THROWAWAY_SYSTEM();
  test_support::startTestLog(home);
  engine_pause::setPauseHookForTesting(&noPause);
  fs::create_directories(serveRoot);
  fs::copy_file(LUMORA_BINARY_DIR "/demo/" + std::string(kPackage), serveRoot / kPackage);
  server = std::make_unique<test_support::TestServer>(serveRoot);
  server->useForSettings();

  controller = std::make_unique<DownloaderController>();
  controller->stateCallback = [this](DownloaderState s, int v, const std::string& t) {
    std::lock_guard<std::mutex> lock(mutex);
    states.emplace_back(s, v, t);
    changed.notify_all();
  };
}

void InstallRun::TearDown() {
  // The callback uses `mutex`, `changed` and `states`, which are declared after the controller and
  // would otherwise be destroyed before it.
  controller.reset();
  // The next case's folders must not go into this one's, which is about to be removed.
  temporaryFolder_.reset();
  // GoogleTest calls TearDown even when SetUp skipped, so the check keeps the purge off a real
  // machine.
  if (test_support::insideThrowawaySystem()) test_support::purgePackages({"lumora"});
}

void InstallRun::useTemporaryFolder(const fs::path& folder) { temporaryFolder_.emplace("TMPDIR", folder.string()); }

State InstallRun::waitForEnd() {
  std::unique_lock<std::mutex> lock(mutex);
  const bool ended = changed.wait_for(lock, std::chrono::seconds(60), [this] {
    // Checked before sleeping too, so a run that has already ended returns at once.
    return !states.empty() && (std::get<0>(states.back()) == DownloaderState::Completed ||
                               std::get<0>(states.back()) == DownloaderState::Failed);
  });
  EXPECT_TRUE(ended);
  State last = states.empty() ? State{} : states.back();
  // The callback needs this mutex; holding it while polling would block a worker still reporting a
  // state.
  lock.unlock();
  while (controller->isRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return last;
}

}  // namespace e2e
