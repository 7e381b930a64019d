/*
 * Holds one process-wide atomic override in milliseconds and falls back to a constant whenever it
 * is zero or negative, so a reset needs no separate flag.
 */
#include "net/transfer_limits.h"

#include <atomic>

namespace transfer_limits {
namespace {
constexpr std::chrono::milliseconds kDefaultStallTimeout{60000};
std::atomic<long long> g_testStallTimeoutMs{0};
}  // namespace

std::chrono::milliseconds stallTimeout() {
  const long long overridden = g_testStallTimeoutMs.load();
  return overridden > 0 ? std::chrono::milliseconds(overridden) : kDefaultStallTimeout;
}

void setStallTimeoutForTesting(std::chrono::milliseconds timeout) { g_testStallTimeoutMs.store(timeout.count()); }

}  // namespace transfer_limits
