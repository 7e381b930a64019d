// The root program copies the package once, splitting off its last member (the signature) as
// it copies, then hashes the two files and checks the signature of the signed part side by
// side. Whichever of the two fails, alone or with the other, and wherever the copier's split
// falls, nothing is installed and nothing is left behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "install_support.h"
#include "support/temp_dir.h"
#include "support/throwaway_system.h"
#include "verify/deb_archive.h"
#include "verify/md5.h"

namespace {

using namespace install_test;
using macos_safe_process::InstallOutcome;

// Large enough that md5sum and the signature check surely run side by side.
constexpr std::size_t kPayload = 8u << 20;

void flipByte(const std::string& path, std::uint64_t offset) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekg(static_cast<std::streamoff>(offset));
  const char byte = static_cast<char>(file.get() ^ 0x5a);
  file.seekp(static_cast<std::streamoff>(offset));
  file.put(byte);
}

void overwrite(const std::string& path, std::uint64_t offset, const std::string& bytes) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void append(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

std::string md5Of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return MD5(in).toHex();
}

// Where the signature member's header begins: the signed part ends there.
std::uint64_t signatureOffset(const std::string& path) {
  const std::string content = test_support::readFile(path);
  const auto at = content.rfind("_signature.p7s");
  return at == std::string::npos ? 0 : at;
}

enum class Damage {
  None,
  SignedPart,            // a byte at the end of data.tar
  Signature,             // a byte inside the DER
  JunkAfterSignature,    // bytes after the last member: the copier finds no last member
  MemberAfterSignature,  // a whole member after it: the copier splits before that one
  SignatureCutShort,     // the file ends inside the signature member
  SignatureRemoved,      // the signed part alone: the copier splits before data.tar
  SizeWithLeadingZeros,  // the signature member's size written 0000001234: still valid
};
enum class Md5 { OfThisFile, OfTheGenuinePackage, Wrong };

struct Case {
  const char* name;
  Damage damage;
  Md5 md5;
  const char* output;  // empty for installed
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

void damage(const std::string& path, Damage how, std::uint64_t signatureAt) {
  const std::uint64_t size = fs::file_size(path);
  switch (how) {
    case Damage::None: break;
    case Damage::SignedPart: flipByte(path, signatureAt - 100); break;
    case Damage::Signature: flipByte(path, size - 40); break;
    case Damage::JunkAfterSignature: append(path, "junk\n"); break;
    case Damage::MemberAfterSignature: append(path, deb_archive::memberHeader("_extra", 2) + "x\n"); break;
    case Damage::SignatureCutShort: fs::resize_file(path, size - 100); break;
    case Damage::SignatureRemoved: fs::resize_file(path, signatureAt); break;
    case Damage::SizeWithLeadingZeros: {
      std::string digits = test_support::readFile(path).substr(signatureAt + 48, 10);
      digits.erase(std::min(digits.find(' '), digits.size()));
      overwrite(path, signatureAt + 48, std::string(10 - digits.size(), '0') + digits);
      break;
    }
  }
}

class BothChecks : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    LUMORA_SKIP_OUTSIDE_THROWAWAY_SYSTEM();
    before = stagingFolders();
  }
  void TearDown() override {
    if (test_support::insideThrowawaySystem()) test_support::purgePackages({"lumora-both"});
  }
  test_support::TempDir dir;
  std::set<fs::path> before;
};

TEST_P(BothChecks, OnlyACopyPassingBothChecksIsInstalled) {
  const Case& c = GetParam();
  const Package genuine = makeSignedPackage(dir.path(), recipe("lumora-both", kPayload));
  const std::uint64_t signatureAt = signatureOffset(genuine.path);
  ASSERT_GT(signatureAt, 1000u);
  damage(genuine.path, c.damage, signatureAt);
  std::string md5 = c.md5 == Md5::OfThisFile ? md5Of(genuine.path) : genuine.md5;
  if (c.md5 == Md5::Wrong) md5[0] = md5[0] == '0' ? '1' : '0';

  const auto result = macos_safe_process::installVerifiedPackage(genuine.path, fs::file_size(genuine.path), md5,
                                                                 {"Lumora Demo Signer"}, nullptr);

  if (*c.output == '\0') {
    EXPECT_EQ(result.outcome, InstallOutcome::Installed) << result.output;
    EXPECT_EQ(dpkgStatus(genuine.name), "install ok installed");
  } else {
    EXPECT_EQ(result.outcome, InstallOutcome::Failed);
    EXPECT_EQ(result.output, std::string("Lumora installer validation failed: ") + c.output);
    EXPECT_EQ(dpkgStatus(genuine.name), "");
    EXPECT_FALSE(fs::exists(fs::path("/opt") / genuine.name));
  }
  // The program removes its staging folder itself.
  for (const auto& folder : stagingFoldersLeftBehind(before)) ADD_FAILURE() << "staging folder left behind: " << folder;
}

INSTANTIATE_TEST_SUITE_P(
    RootProgram, BothChecks,
    testing::Values(Case{"BothPass", Damage::None, Md5::OfThisFile, ""},
                    Case{"Md5Fails", Damage::None, Md5::Wrong, "md5-mismatch (67)"},
                    Case{"SignedPartChanged", Damage::SignedPart, Md5::OfThisFile, "signature-invalid (68)"},
                    Case{"SignatureChanged", Damage::Signature, Md5::OfThisFile, "signature-invalid (68)"},
                    Case{"BothFail", Damage::SignedPart, Md5::OfTheGenuinePackage, "md5-mismatch (67)"},
                    Case{"JunkAfterSignature", Damage::JunkAfterSignature, Md5::OfThisFile,
                         "signature-invalid (68)"},
                    Case{"MemberAfterSignature", Damage::MemberAfterSignature, Md5::OfThisFile,
                         "signature-invalid (68)"},
                    Case{"SignatureCutShort", Damage::SignatureCutShort, Md5::OfThisFile, "signature-invalid (68)"},
                    Case{"SignatureRemoved", Damage::SignatureRemoved, Md5::OfThisFile, "signature-invalid (68)"},
                    Case{"SignatureSizeWithLeadingZeros", Damage::SizeWithLeadingZeros, Md5::OfThisFile, ""}),
    [](const testing::TestParamInfo<Case>& row) { return std::string(row.param.name); });

}  // namespace
