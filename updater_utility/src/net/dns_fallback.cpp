#include "net/dns_fallback.h"

#include <forward_list>
#include <mutex>
#include <string>
#include <utility>

#include "build_settings.h"

namespace dns_fallback {

const char* const* dohResolvers(std::size_t& count) {
  const std::string& resolver = build_settings::lasting(build_settings::Setting::DohResolver);
  // One list per value the setting has had (the programs: one); callers keep the pointers.
  static std::mutex mutex;
  static std::forward_list<std::pair<const std::string*, const char*>> lists;
  std::lock_guard<std::mutex> lock(mutex);
  if (lists.empty() || lists.front().first != &resolver) lists.emplace_front(&resolver, resolver.c_str());
  count = 1;
  return &lists.front().second;
}

bool isNameResolutionFailure(void* curl, CURLcode code) {
  if (code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_COULDNT_RESOLVE_HOST) return true;
  if (code != CURLE_OPERATION_TIMEDOUT || curl == nullptr) return false;
  char* primaryIp = nullptr;
  double connectTime = 0.0;
  curl_easy_getinfo(curl, CURLINFO_PRIMARY_IP, &primaryIp);
  curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME, &connectTime);
  const bool noPeer = primaryIp == nullptr || primaryIp[0] == '\0';
  return noPeer && connectTime == 0.0;
}

CURLcode retryWithTraditionalDns(void* /*curl*/, CURLcode code, const std::string& /*url*/,
                                 const char* /*label*/, const std::function<CURLcode()>& /*perform*/,
                                 const std::function<void()>& /*beforeRetry*/, int* /*result*/) {
  return code;
}

}  // namespace dns_fallback
