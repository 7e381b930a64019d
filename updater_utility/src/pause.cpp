/*
 * Sleeps in short slices towards a fixed end on the steady clock, looking at the stop flag before
 * each slice.
 */
#include "pause.h"

#include <algorithm>
#include <thread>

namespace engine_pause {
namespace {
std::atomic<PauseHook> g_hook{nullptr};
}

void pause(std::chrono::milliseconds duration, const std::atomic<bool>* stop) {
  if (auto hook = g_hook.load()) {
    hook(duration);
    return;
  }
  const auto end = std::chrono::steady_clock::now() + duration;
  for (;;) {
    if (stop && stop->load()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return;
    // A 120 ms pause sleeps about 50, 50 and 20 ms, so the last slice does not overshoot.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, kStopLatency));
  }
}

void setPauseHookForTesting(PauseHook hook) { g_hook.store(hook); }

}  // namespace engine_pause
