/*
 * Derives a stable identifier from the system's machine id: the first file that holds 32 hex
 * digits is rewritten as lowercase UUID text, and the SHA-256 of that text is returned as 64 hex
 * digits. The result is empty when no file qualifies or hashing fails.
 */
#include "device_id.h"

#include <openssl/evp.h>

#include <fstream>

#include "utils/string_helper.h"

namespace device_id {
namespace {

std::string readSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  char buffer[128];
  in.read(buffer, sizeof buffer);
  // A file shorter than the buffer sets the stream's fail state, yet gcount still gives the bytes
  // read, such as 33 for 32 digits and a line break.
  return std::string(buffer, static_cast<std::size_t>(in.gcount()));
}

}  // namespace

std::string getStableDeviceId() {
  return detail::getStableDeviceIdFrom({"/etc/machine-id", "/var/lib/dbus/machine-id"});
}

namespace detail {

std::string getStableDeviceIdFrom(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    const std::string uuid = uuidTextFromMachineId(readSmallFile(path));
    if (!uuid.empty()) return sha256Hex(uuid);
  }
  return {};
}

std::string uuidTextFromMachineId(const std::string& content) {
  std::string hex = content;
  if (!hex.empty() && hex.back() == '\n') hex.pop_back();
  if (!string_helper::isHexDigest(hex, 32)) return {};
  const std::string lower = string_helper::toLower(hex);
  // Groups of 8, 4, 4, 4 and 12 digits. The hash covers the dashes and the lower case, so another
  // format here would change every device's identifier.
  return lower.substr(0, 8) + '-' + lower.substr(8, 4) + '-' + lower.substr(12, 4) + '-' + lower.substr(16, 4) +
         '-' + lower.substr(20);
}

std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32) return {};
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xaf becomes "af".
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 0x0f];
  }
  return out;
}

}  // namespace detail
}  // namespace device_id
