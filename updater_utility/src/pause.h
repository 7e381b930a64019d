// The engine's deliberate pauses (3 s between configuration attempts and download passes).
// A pause ends early, within kStopLatency, once its stop flag is set: a stopped run does not
// sit out a pause it no longer needs. Tests shorten pauses through setPauseHookForTesting; the
// shipped programs never do.
#pragma once

#include <atomic>
#include <chrono>

namespace engine_pause {

constexpr std::chrono::milliseconds kStopLatency{50};

// Blocks the calling thread for `duration`, or until `stop` (null: none) is set.
void pause(std::chrono::milliseconds duration, const std::atomic<bool>* stop = nullptr);

using PauseHook = void (*)(std::chrono::milliseconds requested);
// A hook replaces the sleep entirely; nullptr restores it.
void setPauseHookForTesting(PauseHook hook);

}  // namespace engine_pause
