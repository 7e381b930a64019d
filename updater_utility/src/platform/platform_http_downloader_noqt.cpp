// Built without Qt: the second HTTP stack is absent and every call says so.
#include "platform_http_downloader.h"

namespace platform_http_downloader {

const char* phaseName(bool useFallbackUserAgent) {
  return useFallbackUserAgent ? "NSURLSession fallback-UA" : "NSURLSession";
}

bool download(const std::string& url, std::function<void(double)> /*progress*/, std::atomic<bool>& /*stopDownload*/,
              std::string& errorText, bool /*verifyPeer*/, const std::string& /*filePath*/, long long /*expectedSize*/,
              int& resultCode, bool /*useFallbackUserAgent*/, const std::string& /*userAgent*/,
              file_helper::DeleteFileMode /*deleteMode*/) {
  resultCode = kResultUnknown;
  errorText = url.empty() ? "URL is empty" : "platform HTTP transport not built (no Qt)";
  return false;
}

}  // namespace platform_http_downloader
