// Per-line encipherment of the log: "LG1:" + Base64(IV[16] || AES-256-CBC-PKCS7(line)).
// Stateless and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace log_cipher {

using Key = std::array<std::uint8_t, 32>;

inline constexpr const char* kPrefix = "LG1:";
inline constexpr const char* kEncryptFailedLine = "[ENCRYPT_FAILED]";

// Enciphers under the build's log key. On failure `out` is left unchanged; a build key that
// does not parse fails every line (said once on standard error).
bool EncryptLine(const std::string& plain, std::string& out);
bool EncryptLineWithKey(const std::string& plain, const Key& key, std::string& out);

// Deciphers one line without its line feed. On failure returns false and says why in `error`.
bool DecryptLine(const std::string& line, const Key& key, std::string& plain, std::string& error);

// 64 hexadecimal digits (either case) to a key.
bool parseHexKey(const std::string& hex, Key& key);

std::string base64Encode(const std::uint8_t* data, std::size_t size);
bool base64Decode(const std::string& text, std::string& bytes);

}  // namespace log_cipher
