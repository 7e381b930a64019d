// The file system's clock, whose coarse ticks can give two writes the same timestamps.
#pragma once

#include <string>

namespace test_support {

// Touches a scratch file beside `path` until the file clock reads past `path`'s change time:
// whatever is done to `path` from then on moves its timestamps. Blocking; false should the
// clock not move within ten seconds.
bool fileClockPassed(const std::string& path);

}  // namespace test_support
