/*
 * Names the DNS over HTTPS resolver and tells name-resolution failures from other ones. The retry
 * function never calls `perform`; it hands the caller's code back unchanged.
 */
#include "utils/dns_fallback.h"

#include <string>

#include "build_settings.h"

namespace dns_fallback {

const char* const* dohResolvers(std::size_t& count) {
  // Static, because callers receive pointers into these strings; the values must be built before
  // the pointer array below.
  static const std::string kResolverValues[1] = {
      build_settings::get(build_settings::Setting::DohResolver)};
  static const char* const kResolvers[1] = {kResolverValues[0].c_str()};
  count = 1;
  return kResolvers;
}

bool isNameResolutionFailure(void* curl, CURLcode code) {
  if (code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_COULDNT_RESOLVE_HOST) return true;
  if (code != CURLE_OPERATION_TIMEDOUT || curl == nullptr) return false;
  char* primaryIp = nullptr;
  double connectTime = 0.0;
  curl_easy_getinfo(curl, CURLINFO_PRIMARY_IP, &primaryIp);
  curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME, &connectTime);
  // A timeout counts as a resolution failure only when no peer address is known and no connection
  // was made.
  const bool noPeer = primaryIp == nullptr || primaryIp[0] == '\0';
  return noPeer && connectTime == 0.0;
}

CURLcode retryWithTraditionalDns(void* /*curl*/, CURLcode code, const std::string& /*url*/,
                                 const char* /*label*/, const std::function<CURLcode()>& /*perform*/,
                                 const std::function<void()>& /*beforeRetry*/, int* /*result*/) {
  return code;
}

}  // namespace dns_fallback
