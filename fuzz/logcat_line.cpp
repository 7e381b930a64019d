// lumora-logcat reads files that may be damaged or not logs at all.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "logcat.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const log_cipher::Key key = [] {
    log_cipher::Key k{};
    log_cipher::parseHexKey("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", k);
    return k;
  }();
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string plain, error;
  log_cipher::DecryptLine(input, key, plain, error);
  std::istringstream in(input);
  std::ostringstream out, err;
  logcat::decipherStream(in, key, out, err, "");
  return 0;
}
