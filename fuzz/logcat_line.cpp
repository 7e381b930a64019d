// lumora-logcat reads files that may be damaged or not logs at all. The seed corpus holds
// real lines enciphered under the key below, so mutations reach the cipher and the padding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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
  if (log_cipher::DecryptLine(input, key, plain, error)) {
    // What deciphers enciphers again to a line that gives the same text.
    std::string line, again;
    if (!log_cipher::EncryptLineWithKey(plain, key, line) || line.rfind(log_cipher::kPrefix, 0) != 0) std::abort();
    if (!log_cipher::DecryptLine(line, key, again, error) || again != plain) std::abort();
  } else if (error.empty()) {
    std::abort();
  }
  std::istringstream in(input);
  std::ostringstream out, err;
  const int bad = logcat::decipherStream(in, key, out, err, "");
  std::size_t lines = 0;
  for (char c : input) lines += c == '\n';
  if (bad < 0 || static_cast<std::size_t>(bad) > lines + 1) std::abort();
  return 0;
}
