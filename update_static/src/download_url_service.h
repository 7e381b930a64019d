// DownloadUrlService: asks the configuration service which package fits this machine.
// Blocking; runs on the caller's thread. Failures come back in download_info::errorCode.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "download_info.h"

namespace download_channel {
// The release channel of this build.
std::string current();
}  // namespace download_channel

namespace machine_info {
// What this build asks for: product of the build, platform "linux", the machine's arch.
version_info current();
// "arm64" for the uname machines "aarch64" and "arm64", "x64" for anything else.
std::string archFromMachine(const std::string& machine);
}  // namespace machine_info

class DownloadUrlService {
 public:
  DownloadUrlService();
  ~DownloadUrlService();

  // Asks the endpoints in order until one gives a valid configuration. `allowDnsFallback`
  // offers the DNS-over-HTTPS retry until one attempt has used it.
  // A stop (see followStop) ends the request in progress and asks no further endpoint; the
  // errorCode is then 42.
  download_info getDownloadUrl(const version_info& info, bool allowDnsFallback);
  // The owner's stop flag, never cleared; null: none.
  void followStop(const std::atomic<bool>* ownerStop) { stop = ownerStop; }
  static bool parserResponse(const std::string& response, download_info& info);

  // The compact JSON request: platform, arch, product, channel and, when not empty, device_id.
  static std::string requestBody(const version_info& info, const std::string& channel,
                                 const std::string& deviceId);

 private:
  std::vector<std::string> endpoints;
  const std::atomic<bool>* stop = nullptr;
};
