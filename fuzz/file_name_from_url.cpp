// The download file name comes from a URL the configuration service sends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "utils/string_helper.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string url(reinterpret_cast<const char*>(data), size);
  const std::string name = string_helper::getFileNameFromUrl(url);
  // Never a path: no separator, query or fragment, and never longer than its URL.
  if (name.find_first_of("/\\?#:*\"<>|") != std::string::npos || name.size() > url.size()) std::abort();
  return 0;
}
