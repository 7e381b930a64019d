/*
 * Turns each log line into one self-contained enciphered text line and back, using OpenSSL's EVP
 * interface. Enciphering puts a fresh vector and the ciphertext in a single buffer, encodes that
 * as Base64 and adds the prefix; deciphering undoes these steps in reverse, checking the shape at
 * each. The build's key is parsed once and then only read, while the calls that take a key use
 * nothing shared. Results are built in locals and handed over only on success.
 */
#include "log/log_cipher.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "build_settings.h"
#include "utils/string_helper.h"

namespace log_cipher {
namespace {

constexpr char kBase64Table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// The AES block size, which is also the length of the CBC vector stored ahead of the ciphertext.
constexpr std::size_t kBlock = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Padding '=' gives -1 like any foreign character, so the decoder must deal with it before calling
// this.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Why a key text does not parse, without repeating any of it.
std::string keyProblem(const std::string& hex) {
  // Meaningful only after parseHexKey has refused the text: at the right length, a bad digit is
  // the one cause left.
  if (hex.size() != 64) return "has " + std::to_string(hex.size()) + " characters, not 64 hexadecimal digits";
  return "holds a character that is not a hexadecimal digit";
}

struct BuildKey {
  Key key{};
  bool usable = false;
};

// A key text that does not parse enciphers nothing: every line becomes the failure marker
// rather than a line under a guessable key. Said once on standard error, where a person
// starting the program sees it.
const BuildKey& buildKey() {
  // Initialisation of a local static runs once even when several threads log first, so the key is
  // read and a bad one reported a single time.
  static const BuildKey key = [] {
    BuildKey k;
    const std::string text = build_settings::get(build_settings::Setting::LogKey);
    k.usable = parseHexKey(text, k.key);
    if (!k.usable) {
      std::fprintf(stderr, "lumora: the log key of this build %s; every log line is written as %s\n",
                   keyProblem(text).c_str(), kEncryptFailedLine);
    }
    return k;
  }();
  return key;
}

}  // namespace

bool parseHexKey(const std::string& hex, Key& key) {
  if (hex.size() != key.size() * 2) return false;
  Key parsed{};
  for (std::size_t i = 0; i < hex.size(); ++i) {
    const int v = string_helper::hexDigitValue(hex[i]);
    if (v < 0) return false;
    // The high digit comes first: for "a7" the byte is 0x0a after the first pass and 0xa7 after
    // the second.
    parsed[i / 2] = static_cast<std::uint8_t>((parsed[i / 2] << 4) | v);
  }
  key = parsed;
  return true;
}

std::string base64Encode(const std::uint8_t* data, std::size_t size) {
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kBase64Table[(n >> 18) & 63];
    out += kBase64Table[(n >> 12) & 63];
    out += kBase64Table[(n >> 6) & 63];
    out += kBase64Table[n & 63];
  }
  if (i < size) {
    // One or two bytes remain and are padded to four characters: the single byte 0x4D gives
    // indexes 19 and 16, hence "TQ==".
    std::uint32_t n = data[i] << 16;
    if (i + 1 < size) n |= data[i + 1] << 8;
    out += kBase64Table[(n >> 18) & 63];
    out += kBase64Table[(n >> 12) & 63];
    out += (i + 1 < size) ? kBase64Table[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool base64Decode(const std::string& text, std::string& bytes) {
  if (text.size() % 4 != 0) return false;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + j];
      // Padding counts only in the last two places of the final group; elsewhere '=' falls through
      // and is refused.
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return false;  // data after padding
      v[j] = base64Value(c);
      if (v[j] < 0) return false;
    }
    const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((n >> 16) & 0xff);
    // Each '=' stands for one byte fewer, so "TQ==" yields one byte and not three.
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  bytes.swap(out);
  return true;
}

bool EncryptLine(const std::string& plain, std::string& out) {
  const BuildKey& key = buildKey();
  // The test comes first so that a key that did not parse never reaches the cipher.
  return key.usable && EncryptLineWithKey(plain, key.key, out);
}

bool EncryptLineWithKey(const std::string& plain, const Key& key, std::string& out) {
  // Room for the vector and the padded text. PKCS7 adds 1 to 16 bytes, a whole block when the text
  // already fills its blocks: 20 characters and 16 characters both need 16 + 32 = 48 bytes.
  std::vector<std::uint8_t> buffer(kBlock + plain.size() / kBlock * kBlock + kBlock);
  // A new vector per line makes equal lines encipher differently; it stays at the front of the
  // buffer, where the decipherer finds it.
  if (RAND_bytes(buffer.data(), kBlock) != 1) return false;

  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), buffer.data()) != 1) {
    return false;
  }
  int produced = 0;
  int finalBytes = 0;
  if (EVP_EncryptUpdate(ctx.get(), buffer.data() + kBlock, &produced,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), buffer.data() + kBlock + produced, &finalBytes) != 1) {
    return false;
  }
  out = std::string(kPrefix) + base64Encode(buffer.data(), kBlock + produced + finalBytes);
  return true;
}

bool DecryptLine(const std::string& line, const Key& key, std::string& plain, std::string& error) {
  const std::string prefix(kPrefix);
  if (line.compare(0, prefix.size(), prefix) != 0) {
    error = "no LG1: prefix";
    return false;
  }
  std::string bytes;
  if (!base64Decode(line.substr(prefix.size()), bytes)) {
    error = "bad Base64";
    return false;
  }
  // Even an empty line enciphers to one full block of padding, so 32 bytes is the least; 40 would
  // be refused as a broken block.
  if (bytes.size() < 2 * kBlock || bytes.size() % kBlock != 0) {
    error = "length " + std::to_string(bytes.size()) + " is not a 16-byte vector plus whole blocks";
    return false;
  }
  const auto* raw = reinterpret_cast<const unsigned char*>(bytes.data());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::string out(bytes.size() - kBlock, '\0');
  int produced = 0;
  int finalBytes = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), raw) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &produced, raw + kBlock,
                        static_cast<int>(bytes.size() - kBlock)) != 1) {
    error = "cipher error";
    return false;
  }
  // The padding is checked only here, once the last block is complete, so a wrong key usually
  // shows up at this step.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + produced, &finalBytes) != 1) {
    error = "bad padding (wrong key?)";
    return false;
  }
  // Drops the room the padding took: 32 bytes of ciphertext from a 20-character line shrink to 20.
  out.resize(static_cast<std::size_t>(produced + finalBytes));
  plain.swap(out);
  return true;
}

}  // namespace log_cipher
