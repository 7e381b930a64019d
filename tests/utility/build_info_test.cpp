// What `--version` prints: the project version, and a fingerprint that follows the settings
// without showing them.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <regex>
#include <string>

#include "build_info.h"
#include "build_settings.h"
#include "support/temp_dir.h"

namespace {

std::string sha256Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

TEST(BuildInfo, VersionTextNamesTheProgramVersionAndFingerprint) {
  const std::string text = build_info::versionText("lumora-example");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(text, match,
                               std::regex("lumora-example ([0-9]+\\.[0-9]+\\.[0-9]+)\nbuild settings ([0-9a-f]{16})"
                                          "( \\(development settings: not for release\\))?\n")))
      << text;
  EXPECT_EQ(match[1], build_info::version());
  EXPECT_EQ(match[2], build_info::settingsFingerprint());
  // The suite's build keeps the demo services on 127.0.0.1: a development build, and says so.
  EXPECT_TRUE(build_info::developmentSettings());
  EXPECT_TRUE(match[3].matched);
  for (const std::string& setting : {build_settings::get(build_settings::Setting::ConfigEndpoint1),
                                     build_settings::get(build_settings::Setting::LogKey)}) {
    EXPECT_EQ(text.find(setting), std::string::npos) << setting;
  }
}

TEST(BuildInfo, FingerprintIsTheDigestOfTheConfiguredSettings) {
  // The configure step lists every setting's value there, in order, for the clear-text scan.
  const std::string settings = test_support::readFile(LUMORA_BINARY_DIR "/plain_settings.txt");
  ASSERT_FALSE(settings.empty());
  EXPECT_EQ(sha256Hex(settings).substr(0, 16), build_info::settingsFingerprint());
}

}  // namespace
