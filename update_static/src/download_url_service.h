// DownloadUrlService: asks the configuration service which package fits this machine.
// Blocking; runs on the caller's thread. Failures come back in download_info::errorCode.
#pragma once

#include <string>
#include <vector>

#include "download_info.h"

namespace download_channel {
// The release channel of this build.
std::string current();
}  // namespace download_channel

class DownloadUrlService {
 public:
  DownloadUrlService();
  ~DownloadUrlService();

  download_info getDownloadUrl(const version_info& info, bool allowDnsFallback);
  static bool parserResponse(const std::string& response, download_info& info);

 private:
  std::vector<std::string> endpoints;
};
