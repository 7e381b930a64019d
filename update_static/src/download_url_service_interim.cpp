/*
 * Fills the endpoint list from the build settings but makes no request. A lookup ends at once with
 * errorCode 2 and a parse with false, whatever the arguments, and the parse leaves its output
 * argument untouched.
 */
#include "download_url_service.h"

#include "build_settings.h"

// Interim: the request client arrives with the network layer.
namespace download_channel {
std::string current() { return build_settings::get(build_settings::Setting::Channel); }
}  // namespace download_channel

DownloadUrlService::DownloadUrlService() {
  using build_settings::Setting;
  endpoints = {build_settings::get(Setting::ConfigEndpoint1), build_settings::get(Setting::ConfigEndpoint2),
               build_settings::get(Setting::ConfigEndpoint3)};
}

DownloadUrlService::~DownloadUrlService() = default;

download_info DownloadUrlService::getDownloadUrl(const version_info&, bool) {
  download_info info;
  info.errorCode = 2;
  return info;
}

bool DownloadUrlService::parserResponse(const std::string&, download_info&) { return false; }
