// MD5: the RFC 1321 message digest. Used to compare a downloaded package with the digest the
// configuration service announced; not for anything that needs collision resistance.
//
// An object is used by one thread. The first toHex() finishes the computation; later updates
// are ignored and later toHex() calls return the same text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

class MD5 {
 public:
  MD5();
  // The digest of everything left in `in`, read in 1024-byte blocks; the stream is closed
  // afterwards. A stream already in a failed state adds nothing.
  explicit MD5(std::ifstream& in);
  MD5(const void* data, std::size_t length);

  void update(const unsigned char* data, std::size_t length);
  void update(const char* data, std::size_t length);
  void update(std::ifstream& in);

  // 32 lower-case hexadecimal digits.
  std::string toHex();

  static const unsigned char PADDING[64];
  static const char HEX[17];

 private:
  void finish();
  void transform(const unsigned char* blocks, std::size_t count);

  std::uint32_t state_[4];
  std::uint32_t count_[2];  // processed bits, low word first
  unsigned char buffer_[64];
  unsigned char digest_[16];
  bool finished_;
};
