// The engine's deliberate pauses (3 s between configuration attempts and download passes).
// Tests shorten them through setPauseHookForTesting; the shipped programs never do.
#pragma once

#include <chrono>

namespace engine_pause {

void pause(std::chrono::milliseconds duration);

using PauseHook = void (*)(std::chrono::milliseconds requested);
// A hook replaces the sleep entirely; nullptr restores it.
void setPauseHookForTesting(PauseHook hook);

}  // namespace engine_pause
