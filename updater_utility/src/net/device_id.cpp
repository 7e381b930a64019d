#include "net/device_id.h"

#include <openssl/evp.h>

#include <fstream>

#include "utils/string_helper.h"

namespace device_id {
namespace {

// SHA-256 of one message, worked out by libcrypto; one object per call.
class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new()) {
    ok_ = context_ != nullptr && EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) == 1;
  }
  ~Sha256() { EVP_MD_CTX_free(context_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t length) { ok_ = ok_ && EVP_DigestUpdate(context_, data, length) == 1; }

  // 64 lower-case hexadecimal digits; empty when libcrypto failed.
  std::string finishHex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ok_ || EVP_DigestFinal_ex(context_, digest, &length) != 1 || length != 32) return {};
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
      out += kDigits[digest[i] >> 4];
      out += kDigits[digest[i] & 0x0f];
    }
    return out;
  }

 private:
  EVP_MD_CTX* context_;
  bool ok_ = false;
};

std::string readSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  char buffer[128];
  in.read(buffer, sizeof buffer);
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
  return lower.substr(0, 8) + '-' + lower.substr(8, 4) + '-' + lower.substr(12, 4) + '-' + lower.substr(16, 4) +
         '-' + lower.substr(20);
}

std::string sha256Hex(const std::string& bytes) {
  Sha256 hash;
  hash.update(bytes.data(), bytes.size());
  return hash.finishHex();
}

}  // namespace detail
}  // namespace device_id
