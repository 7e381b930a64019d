#include "device_id.h"

#include <array>
#include <cstdint>
#include <fstream>

#include "utils/string_helper.h"

namespace device_id {
namespace {

// FIPS 180-4 SHA-256, fed byte by byte; the state lives on the caller's stack.
class Sha256 {
 public:
  void update(const unsigned char* data, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
      block_[blockLength_++] = data[i];
      if (blockLength_ == 64) {
        transform();
        bitLength_ += 512;
        blockLength_ = 0;
      }
    }
  }

  std::array<unsigned char, 32> finish() {
    const std::uint64_t totalBits = bitLength_ + static_cast<std::uint64_t>(blockLength_) * 8;
    block_[blockLength_++] = 0x80;
    if (blockLength_ > 56) {
      while (blockLength_ < 64) block_[blockLength_++] = 0;
      transform();
      blockLength_ = 0;
    }
    while (blockLength_ < 56) block_[blockLength_++] = 0;
    for (int i = 7; i >= 0; --i) block_[blockLength_++] = static_cast<unsigned char>(totalBits >> (i * 8));
    transform();
    std::array<unsigned char, 32> digest{};
    for (std::size_t i = 0; i < 8; ++i) {
      for (std::size_t j = 0; j < 4; ++j) digest[i * 4 + j] = static_cast<unsigned char>(state_[i] >> (24 - j * 8));
    }
    return digest;
  }

 private:
  static std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

  void transform() {
    static constexpr std::uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    std::uint32_t w[64];
    for (std::size_t i = 0; i < 16; ++i) {
      w[i] = (static_cast<std::uint32_t>(block_[i * 4]) << 24) | (static_cast<std::uint32_t>(block_[i * 4 + 1]) << 16) |
             (static_cast<std::uint32_t>(block_[i * 4 + 2]) << 8) | static_cast<std::uint32_t>(block_[i * 4 + 3]);
    }
    for (std::size_t i = 16; i < 64; ++i) {
      const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    std::uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
    for (std::size_t i = 0; i < 64; ++i) {
      const std::uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
      const std::uint32_t choose = (e & f) ^ (~e & g);
      const std::uint32_t t1 = h + s1 + choose + k[i] + w[i];
      const std::uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
      const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
      const std::uint32_t t2 = s0 + majority;
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
    state_[5] += f;
    state_[6] += g;
    state_[7] += h;
  }

  std::uint32_t state_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  unsigned char block_[64] = {};
  std::size_t blockLength_ = 0;
  std::uint64_t bitLength_ = 0;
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
  hash.update(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : hash.finish()) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0f];
  }
  return out;
}

}  // namespace detail
}  // namespace device_id
