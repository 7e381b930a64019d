/*
 * Checks the log line format from the inside out: Base64 first, then enciphering and deciphering
 * of whole lines, then key parsing. A line is "LG1:" followed by the Base64 of a 16-byte vector
 * and the cipher blocks. DecryptLine must undo EncryptLineWithKey under the same key and otherwise
 * return false with a reason.
 */
#include "log/log_cipher.h"

#include <gtest/gtest.h>

namespace {

log_cipher::Key testKey() {
  log_cipher::Key key{};
  log_cipher::parseHexKey("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", key);
  return key;
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe", 2), "//4="},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(log_cipher::base64Encode(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()), encoded);
    std::string decoded;
    ASSERT_TRUE(log_cipher::base64Decode(encoded, decoded)) << encoded;
    EXPECT_EQ(decoded, plain);
  }
  std::string ignored;
  for (const char* bad : {"Zg=", "Z===", "Zg==Zg==", "Zm9!", "=Zg="}) {
    EXPECT_FALSE(log_cipher::base64Decode(bad, ignored)) << bad;
  }
}

TEST(LogCipher, LineLengthFollowsTheBlockCount) {
  // IV + k blocks: empty -> 32 bytes -> 44 chars; 16 bytes of text -> 48 bytes -> 64 chars.
  const std::pair<std::size_t, std::size_t> cases[] = {{0, 44}, {15, 44}, {16, 64}, {31, 64}, {32, 88}};
  // Padding adds at least one byte, so 15 characters still fit one block while 16 need a second.
  // For 32 it is the vector plus three blocks, 64 bytes, hence 88 characters.
  for (const auto& [plainLength, base64Length] : cases) {
    std::string line;
    ASSERT_TRUE(log_cipher::EncryptLineWithKey(std::string(plainLength, 'x'), testKey(), line));
    EXPECT_EQ(line.rfind("LG1:", 0), 0u);
    EXPECT_EQ(line.size(), 4 + base64Length) << plainLength;
  }
}

TEST(LogCipher, RoundTripWithAFreshVectorPerLine) {
  const std::string text = "[2026-12-14 05:00:00.000] [info] a.cpp:1 f: same text {} 100%";
  std::string first, second, plain, error;
  ASSERT_TRUE(log_cipher::EncryptLineWithKey(text, testKey(), first));
  ASSERT_TRUE(log_cipher::EncryptLineWithKey(text, testKey(), second));
  EXPECT_NE(first, second);
  // After the 4-character prefix, 22 Base64 characters carry 132 bits: the 128 of the vector and 4
  // of the first cipher block.
  EXPECT_NE(first.substr(4, 22), second.substr(4, 22));  // the vectors differ
  for (const auto& line : {first, second}) {
    ASSERT_TRUE(log_cipher::DecryptLine(line, testKey(), plain, error)) << error;
    EXPECT_EQ(plain, text);
  }
}

TEST(LogCipher, DecryptReportsWhyALineIsBad) {
  std::string good;
  ASSERT_TRUE(log_cipher::EncryptLineWithKey("hello", testKey(), good));
  // Flipping the vector's last byte by 0x0b turns the padding byte 0x0b of "hello" into 0x00.
  std::string raw;
  ASSERT_TRUE(log_cipher::base64Decode(good.substr(4), raw));
  // "hello" fills 5 of 16 bytes, so the padding is eleven bytes of 0x0b. In CBC mode a change to
  // the vector shows up unchanged in the first plain block, and 0x0b ^ 0x0b gives 0, which is no
  // valid padding length.
  raw[15] = static_cast<char>(raw[15] ^ 0x0b);
  const std::string badPadding =
      "LG1:" + log_cipher::base64Encode(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
  struct Case {
    std::string line;
    log_cipher::Key key;
    std::string reason;
  } cases[] = {
      {"hello", testKey(), "prefix"},
      {"lg1:" + good.substr(4), testKey(), "prefix"},
      {"LG1:@@@@", testKey(), "Base64"},
      {"LG1:" + log_cipher::base64Encode(reinterpret_cast<const std::uint8_t*>("0123456789abcdef"), 16), testKey(),
       "length"},
      {"LG1:" + good.substr(4, 40) + "AAAA", testKey(), "length"},
      {badPadding, testKey(), "padding"},
  };
  // The two length rows differ: 16 bytes are a vector with no block after it, while 40 characters
  // plus "AAAA" decode to 30 + 3 = 33 bytes, not a multiple of 16.
  for (const auto& c : cases) {
    std::string plain, error;
    EXPECT_FALSE(log_cipher::DecryptLine(c.line, c.key, plain, error)) << c.line;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.line << " -> " << error;
  }
}

TEST(LogCipher, KeyMustBe64HexDigits) {
  log_cipher::Key key{};
  EXPECT_TRUE(log_cipher::parseHexKey(std::string(64, 'A'), key));
  EXPECT_EQ(key[0], 0xaa);
  EXPECT_FALSE(log_cipher::parseHexKey(std::string(63, 'a'), key));
  EXPECT_FALSE(log_cipher::parseHexKey(std::string(65, 'a'), key));
  EXPECT_FALSE(log_cipher::parseHexKey(std::string(63, 'a') + "g", key));
}

}  // namespace
