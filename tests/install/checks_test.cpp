// The root program hashes its copy while it copies, on another core, and checks the signature
// of the staged copy once the copy is whole. Whichever of the two fails, alone or with the
// other, nothing is installed and nothing is left behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "install_support.h"
#include "md5.h"
#include "support/settings_override.h"
#include "support/temp_dir.h"

namespace {

using namespace install_test;
using macos_safe_process::InstallOutcome;

// Large enough that the copier and md5sum surely run side by side.
constexpr std::size_t kPayload = 8u << 20;

std::set<fs::path> stagingFolders() {
  std::set<fs::path> found;
  for (const auto& entry : fs::directory_iterator("/root")) {
    if (entry.path().filename().string().rfind("LumoraInstaller.", 0) == 0) found.insert(entry.path());
  }
  return found;
}

void flipByte(const std::string& path, std::uint64_t offset) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekg(static_cast<std::streamoff>(offset));
  const char byte = static_cast<char>(file.get() ^ 0x5a);
  file.seekp(static_cast<std::streamoff>(offset));
  file.put(byte);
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

enum class Damage { None, SignedPart, Signature };
enum class Md5 { OfThisFile, OfTheGenuinePackage, Wrong };

struct Case {
  const char* name;
  Damage damage;
  Md5 md5;
  const char* output;  // empty for installed
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class BothChecks : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    before = stagingFolders();
  }
  test_support::TempDir dir;
  std::set<fs::path> before;
};

TEST_P(BothChecks, OnlyACopyPassingBothChecksIsInstalled) {
  const Case& c = GetParam();
  const Package genuine = makeSignedPackage(dir.path(), {"lumora-both", kPayload, false});
  const std::uint64_t signatureAt = signatureOffset(genuine.path);
  ASSERT_GT(signatureAt, 1000u);
  if (c.damage == Damage::SignedPart) flipByte(genuine.path, signatureAt - 100);  // the end of data.tar
  if (c.damage == Damage::Signature) flipByte(genuine.path, genuine.size - 40);   // inside the DER
  std::string md5 = c.md5 == Md5::OfThisFile ? md5Of(genuine.path) : genuine.md5;
  if (c.md5 == Md5::Wrong) md5[0] = md5[0] == '0' ? '1' : '0';
  const fs::path root = makeDpkgRoot(dir.path(), false);
  test_settings::set(build_settings::Setting::InstallRoot, root.string());

  const auto result =
      macos_safe_process::installVerifiedPackage(genuine.path, genuine.size, md5, {"Lumora Demo Signer"}, nullptr);

  if (*c.output == '\0') {
    EXPECT_EQ(result.outcome, InstallOutcome::Installed) << result.output;
    EXPECT_EQ(dpkgStatus(root, genuine.name), "install ok installed");
  } else {
    EXPECT_EQ(result.outcome, InstallOutcome::Failed);
    EXPECT_EQ(result.output, std::string("Lumora installer validation failed: ") + c.output);
    EXPECT_EQ(dpkgStatus(root, genuine.name), "");
    EXPECT_FALSE(fs::exists(root / "opt" / genuine.name));
  }
  // The program removes its staging folder itself; only a folder of a run beside this one may
  // still be there for a moment.
  std::set<fs::path> left;
  waitUntil(
      [&] {
        left.clear();
        for (const auto& folder : stagingFolders()) {
          if (!before.count(folder)) left.insert(folder);
        }
        return left.empty();
      },
      milliseconds(5000));
  for (const auto& folder : left) ADD_FAILURE() << "staging folder left behind: " << folder;
}

INSTANTIATE_TEST_SUITE_P(
    RootProgram, BothChecks,
    testing::Values(Case{"BothPass", Damage::None, Md5::OfThisFile, ""},
                    Case{"Md5Fails", Damage::None, Md5::Wrong, "md5-mismatch (67)"},
                    Case{"SignedPartChanged", Damage::SignedPart, Md5::OfThisFile, "signature-invalid (68)"},
                    Case{"SignatureChanged", Damage::Signature, Md5::OfThisFile, "signature-invalid (68)"},
                    Case{"BothFail", Damage::SignedPart, Md5::OfTheGenuinePackage, "md5-mismatch (67)"}),
    [](const testing::TestParamInfo<Case>& row) { return std::string(row.param.name); });

}  // namespace
