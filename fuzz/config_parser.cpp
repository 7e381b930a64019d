// The configuration answer comes from the network: whatever it holds, the parser either
// gives a complete record or an empty one, and never reads past its input.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "download_url_service.h"
#include "fuzz_support.h"

namespace {

bool isMd5(const std::string& text) {
  if (text.size() != 32) return false;
  for (unsigned char c : text) {
    if (!std::isxdigit(c)) return false;
  }
  return true;
}

bool noEmptyEntry(const std::vector<std::string>& values) {
  for (const auto& value : values) {
    if (value.empty()) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::silenceLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string response(reinterpret_cast<const char*>(data), size);
  download_info info;
  info.errorCode = 7;  // kept through the parse, whatever the answer
  info.urls = {"stale"};
  info.ua = "stale";
  const bool parsed = DownloadUrlService::parserResponse(response, info);
  if (info.errorCode != 7 || info.dnsFallbackResult != 0) std::abort();
  if (parsed) {
    if (info.version.empty() || info.urls.empty() || !noEmptyEntry(info.urls) || !isMd5(info.md5) ||
        info.size == 0 || info.subject.empty() || !noEmptyEntry(info.subject)) {
      std::abort();
    }
    // Nothing of the record that was passed in survives.
    if (response.find("stale") == std::string::npos && (info.ua == "stale" || info.urls.front() == "stale")) {
      std::abort();
    }
  } else if (!info.version.empty() || !info.urls.empty() || !info.md5.empty() || info.size != 0 ||
             !info.subject.empty() || !info.ua.empty()) {
    std::abort();
  }
  return 0;
}
