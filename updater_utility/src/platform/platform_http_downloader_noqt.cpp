// Built without Qt: the second HTTP stack is absent and every call says so.
#include "net/platform_http_downloader.h"

namespace platform_http_downloader {

const char* phaseName(bool useFallbackUserAgent) {
  return useFallbackUserAgent ? "NSURLSession fallback-UA" : "NSURLSession";
}

transfer::Outcome download(const transfer::Request& request, std::atomic<bool>& /*stopDownload*/,
                           file_helper::DeleteFileMode /*deleteMode*/) {
  transfer::Outcome outcome;
  outcome.resultCode = kResultUnknown;
  outcome.errorText = request.url.empty() ? "URL is empty" : "platform HTTP transport not built (no Qt)";
  return outcome;
}

}  // namespace platform_http_downloader
