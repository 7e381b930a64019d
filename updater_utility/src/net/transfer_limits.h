// How long a package transfer may go without progress before it is given up, shared by both
// download transports. The shipped programs use the fixed value; tests shorten it so that a
// stalled transfer does not cost a minute of real time.
#pragma once

#include <chrono>

namespace transfer_limits {

// 60 s unless a test replaced it. Thread-safe.
std::chrono::milliseconds stallTimeout();

// Replaces the stall timeout for the rest of the process; zero restores the default.
// libcurl counts in whole seconds, so values are rounded up to a second there.
void setStallTimeoutForTesting(std::chrono::milliseconds timeout);

}  // namespace transfer_limits
