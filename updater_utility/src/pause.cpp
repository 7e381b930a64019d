#include "pause.h"

#include <atomic>
#include <thread>

namespace engine_pause {
namespace {
std::atomic<PauseHook> g_hook{nullptr};
}

void pause(std::chrono::milliseconds duration) {
  if (auto hook = g_hook.load()) {
    hook(duration);
    return;
  }
  std::this_thread::sleep_for(duration);
}

void setPauseHookForTesting(PauseHook hook) { g_hook.store(hook); }

}  // namespace engine_pause
