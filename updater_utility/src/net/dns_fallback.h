// dns_fallback: a libcurl transfer that failed in name resolution gets one more try on the same
// easy handle, resolving through a fixed DNS-over-HTTPS resolver. Networks that block or poison
// ordinary DNS otherwise fail before a single byte is exchanged.
//
// Everything here runs on the caller's thread on the caller's handle. The result pointer (may
// be null) is set to 1 as soon as a DNS-over-HTTPS attempt is made; the caller zeroes it first.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <functional>
#include <string>

#include "log/logger.h"

namespace dns_fallback {

// The resolver URLs; `count` is always 1. Decoded once per process; the texts stay valid until exit.
const char* const* dohResolvers(std::size_t& count);

// True when `code` says the transfer never got past name resolution: 5 and 6 always, 28 only
// when no connection was ever made (no peer address, connect time exactly 0).
bool isNameResolutionFailure(void* curl, CURLcode code);

// A retry through the system's own resolver. Linux has nothing better to offer than what the
// first attempt already used, so this returns `code` unchanged and touches nothing.
CURLcode retryWithTraditionalDns(void* curl, CURLcode code, const std::string& url, const char* label,
                                 const std::function<CURLcode()>& perform,
                                 const std::function<void()>& beforeRetry, int* result);

// Returns the code of the last attempt. The DoH option stays set on the handle afterwards, so
// any later attempt the caller makes resolves the same way.
inline CURLcode retryWithDoh(void* curl, CURLcode code, const char* label,
                             const std::function<CURLcode()>& perform,
                             const std::function<void()>& beforeRetry, int* result) {
  std::size_t count = 0;
  const char* const* resolvers = dohResolvers(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (!isNameResolutionFailure(curl, code)) return code;
    if (resolvers[i] == nullptr || resolvers[i][0] == '\0') continue;
    if (result) *result = 1;
    VLOG_WARN("%s DNS resolve failed (curl=%d), retrying via DoH: %s", label ? label : "",
              static_cast<int>(code), resolvers[i]);
    // The resolver only supplies addresses: the connection it leads to is still verified
    // against the pinned bundle, so its own certificate is not checked.
    curl_easy_setopt(curl, CURLOPT_DOH_URL, resolvers[i]);
    curl_easy_setopt(curl, CURLOPT_DOH_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_DOH_SSL_VERIFYHOST, 0L);
    if (beforeRetry) beforeRetry();
    code = perform();
  }
  return code;
}

// Both in turn, as every transfer of the program wants them: DNS over HTTPS, then the
// system's resolver.
inline CURLcode retry(void* curl, CURLcode code, const std::string& url, const char* label,
                      const std::function<CURLcode()>& perform, const std::function<void()>& beforeRetry,
                      int* result) {
  code = retryWithDoh(curl, code, label, perform, beforeRetry, result);
  return retryWithTraditionalDns(curl, code, url, label, perform, beforeRetry, result);
}

}  // namespace dns_fallback
