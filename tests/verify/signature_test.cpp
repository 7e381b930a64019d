/*
 * Runs signed, altered and unsigned files through the signature checks and compares verdicts, exit
 * codes and messages. Packages go through package_signature::check and package_check::run, which
 * must agree on which trust anchors they accept, while other files go through
 * file_helper::isVaildSignature with a separate signature file. The signing tool is called in
 * process through pkgsign::run, so its status and both output streams can be compared directly.
 * Tests that use isVaildSignature to reach a verdict on the signature first put the CA bundle into
 * the build settings, since that call takes no anchors.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "fs/file_helper.h"
#include "install/process_helper.h"
#include "pkgsign.h"
#include "support/log_capture.h"
#include "support/pki.h"
#include "support/settings_override.h"
#include "support/temp_dir.h"
#include "verify/deb_archive.h"
#include "verify/package_check.h"
#include "verify/package_signature.h"
#include "verify_support.h"

namespace {

using file_helper::SignatureVerificationMode;
using test_support::pkiFile;

using namespace verify_test;

// Splits at newlines. A newline at the very end adds no empty entry, so "a\nb\n" gives two lines,
// and an empty text gives none. That lets printed output be compared directly with a list of
// subjects.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class SignedPackageTest : public SignedPackageFixture {};

// ---------------------------------------------------------------------------------------------
// Packages (the table of both checks is in package_check_test.cpp).



std::string otherCaPackage(const Packages& p) {
  const std::string path = (p.dir / "other-ca.deb").string();
  verify_test::signDeb(p.unsignedDeb, path, "other-signer");
  return path;
}




TEST_F(SignedPackageTest, RoutinePrintsTheSameChainAsPkgsign) {
  std::string output;
  // Starts at a value that is neither success nor refusal, so a call that leaves it untouched
  // cannot pass for either.
  int exitCode = -1;
  ASSERT_TRUE(package_check::run(anchors_, packages_.signedDeb, output, exitCode));
  ASSERT_EQ(0, exitCode) << output;
  const pkgsign::VerifyReport report = pkgsign::verify(pkiFile("pkg-ca.pem"), packages_.signedDeb);
  ASSERT_EQ(pkgsign::Verdict::Valid, report.verdict) << report.reason;
  // The order matters: the signer's own certificate comes first, then its CA. The extra
  // parentheses keep the comma inside the braces from being read as a separator of macro
  // arguments.
  EXPECT_EQ((std::vector<std::string>{kLeafLine, kCaLine}), report.subjects);
  EXPECT_EQ(report.subjects, lines(output));
}

// The package and its signature are the good ones; only the anchors differ. The refusal must
// therefore be about the signer, in both checks.
TEST_F(SignedPackageTest, AnchorsOfAnotherCaTrustOnlyTheirOwnSigner) {
  const std::string otherAnchors = test_support::readFile(pkiFile("other-ca.pem"));
  std::string output;
  int exitCode = -1;
  // The return value and the exit code are separate: the call returns true although the package is
  // refused, and the refusal is in the exit code.
  ASSERT_TRUE(package_check::run(otherAnchors, packages_.signedDeb, output, exitCode));
  EXPECT_EQ(1, exitCode);
  EXPECT_NE(std::string::npos, output.find("untrusted signer"));
  const package_signature::Verdict verdict = package_signature::check(otherAnchors, packages_.signedDeb);
  EXPECT_EQ(package_signature::Status::Invalid, verdict.status);
  // rfind with position 0 can match only at the start, so the reason has to begin with these
  // words, while the output above need only contain them.
  EXPECT_EQ(0u, verdict.reason.rfind("untrusted signer", 0)) << verdict.reason;
}

// A validly signed package is still refused when no signer is expected; an empty list does not
// mean that any signer will do.
TEST_F(SignedPackageTest, EmptySignerListFails) {
  test_support::LogCapture log;
  EXPECT_FALSE(file_helper::isVaildSignature(packages_.signedDeb, {}, SignatureVerificationMode::SecurityFramework));
  EXPECT_NE(std::string::npos, log.text().find("isVaildSignature: expected signer subject is empty for "));
}

// The signature is an extra archive member, and dpkg-deb has to go on reading both the control
// data and the file list with it present.
TEST_F(SignedPackageTest, DpkgDebStillReadsASignedPackage) {
  std::string output;
  int exitCode = -1;
  ASSERT_TRUE(process_helper::ExecuteProcessWithOutput("/usr/bin/dpkg-deb", {"--info", packages_.signedDeb}, output,
                                                       exitCode));
  EXPECT_EQ(0, exitCode) << output;
  EXPECT_NE(std::string::npos, output.find("Package: fixture"));
  ASSERT_TRUE(process_helper::ExecuteProcessWithOutput("/usr/bin/dpkg-deb", {"--contents", packages_.signedDeb},
                                                       output, exitCode));
  EXPECT_EQ(0, exitCode) << output;
  EXPECT_NE(std::string::npos, output.find("./opt/fixture/data.txt"));
}

// ---------------------------------------------------------------------------------------------
// The anchors bundle: used whole or not at all, by both checks. A certificate that cannot be
// read makes the bundle unusable even beside a good anchor of the signer, rather than being
// passed over.

std::string pkiText(const std::string& name) { return test_support::readFile(pkiFile(name)); }

struct AnchorsCase {
  const char* name;
  // A function and not a string, so the certificate files are read when the test runs and not
  // while the table is being registered. The lambdas in the table capture nothing, which is what
  // lets them convert to this plain pointer.
  std::string (*bundle)();
  bool usable;
};

void PrintTo(const AnchorsCase& c, std::ostream* os) { *os << c.name; }

// The package fixture is already a GoogleTest fixture, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class AnchorsBundle : public SignedPackageFixture, public ::testing::WithParamInterface<AnchorsCase> {};

// Gives the same bundle and the same well-signed package to both checks, so the bundle alone
// decides the outcome.
TEST_P(AnchorsBundle, IsTrustedWholeOrNotAtAll) {
  const AnchorsCase& c = GetParam();
  const std::string bundle = c.bundle();
  const package_signature::Verdict verdict = package_signature::check(bundle, packages_.signedDeb);
  std::string output;
  int exitCode = -1;
  ASSERT_TRUE(package_check::run(bundle, packages_.signedDeb, output, exitCode));
  if (c.usable) {
    EXPECT_EQ(package_signature::Status::Valid, verdict.status) << verdict.reason;
    EXPECT_EQ(0, exitCode) << output;
  } else {
    // Unchecked, not Invalid: with unusable anchors nothing was found out about the package.
    // Callers that accept nothing but Valid refuse it either way.
    EXPECT_EQ(package_signature::Status::Unchecked, verdict.status);
    EXPECT_EQ("cannot read the trust anchors", verdict.reason);
    EXPECT_NE(0, exitCode) << output;
  }
}

// A private key or loose words between certificates do no harm. A damaged certificate spoils the
// bundle whether it stands before or after the good one, so a reader that stops at the first
// matching anchor would fail here.
INSTANTIATE_TEST_SUITE_P(
    Table, AnchorsBundle,
    ::testing::Values(
        AnchorsCase{"PackageCa", [] { return pkiText("pkg-ca.pem"); }, true},
        AnchorsCase{"KeyAndTextBetweenCertificates",
                    [] { return pkiText("other-ca.pem") + pkiText("signer.key") + "some words\n" + pkiText("pkg-ca.pem"); },
                    true},
        AnchorsCase{"DamagedCertificateAfterTheSignersCa",
                    [] { return pkiText("pkg-ca.pem") + test_support::damagedPem(pkiText("other-ca.pem")); }, false},
        AnchorsCase{"DamagedCertificateBeforeTheSignersCa",
                    [] { return test_support::damagedPem(pkiText("other-ca.pem")) + pkiText("pkg-ca.pem"); }, false},
        AnchorsCase{"BlockWithoutItsEndLine",
                    [] {
                      const std::string other = pkiText("other-ca.pem");
                      // Half of the file keeps the opening line of the certificate but loses its
                      // end line. The signer's CA stands complete before it, and the bundle must
                      // still be refused.
                      return pkiText("pkg-ca.pem") + other.substr(0, other.size() / 2);
                    },
                    false},
        AnchorsCase{"NoCertificate", [] { return std::string("no certificates here\n"); }, false}),
    [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------------------------
// Any other file: FILE.p7s next to it, verified in process.

struct DetachedCase {
  const char* name;
  const char* file;
  const char* signer;   // who signs FILE.p7s; empty: no signature file
  bool tamper;          // change the file after signing
  const char* allowed;  // the one expected subject
  bool valid;
  // Text that must appear somewhere in the log. It tells apart refusals that the result alone
  // would not, such as a wrong name and a bad signature.
  const char* logLine;
};

void PrintTo(const DetachedCase& c, std::ostream* os) { *os << c.name; }

class DetachedSignature : public ::testing::TestWithParam<DetachedCase> {};

// Writes a plain file, signs it if the row names a signer, changes it if asked, and then checks
// both the result and the logged cause.
TEST_P(DetachedSignature, LeafCommonNameMustEqualASigner) {
  const DetachedCase& c = GetParam();
  // Trusts the package CA alone, which is why a signature by the signer of the other CA is refused
  // even though the expected name is the right one.
  test_settings::set(build_settings::Setting::PackageCaBundle, test_support::readFile(pkiFile("pkg-ca.pem")));
  test_support::LogCapture log;
  test_support::TempDir dir;
  const std::string path = (dir / c.file).string();
  test_support::writeFile(path, "a file that is not a Debian package\n");
  if (*c.signer) verify_test::signDetached(path, c.signer);
  // Done after signing, so the signature covers the file without the added byte.
  if (c.tamper) verify_test::appendBytes(path, "!");
  EXPECT_EQ(c.valid, file_helper::isVaildSignature(path, {"", c.allowed}, SignatureVerificationMode::SecurityFramework));
  EXPECT_NE(std::string::npos, log.text().find(c.logLine));
}

// Names are compared whole but without regard to letter case: "Demo Signer" is part of the
// certificate's name and still does not match, while the full name in capitals does. A file ending
// in ".DEB" takes the detached path like any other. A CA that signs directly is refused even when
// its own name is the expected one.
INSTANTIATE_TEST_SUITE_P(
    Table, DetachedSignature,
    ::testing::Values(
        DetachedCase{"Good", "tool.bin", "signer", false, kSigner, true, "cert CN=Lumora Demo Signer, match=1"},
        DetachedCase{"OtherLetterCase", "tool.bin", "signer", false, "LUMORA DEMO SIGNER", true, "match=1"},
        DetachedCase{"NameOnlyContainsSigner", "tool.bin", "signer", false, "Demo Signer", false, "match=0"},
        DetachedCase{"UpperCaseDebIsNotAPackage", "tool.DEB", "signer", false, kSigner, true, "match=1"},
        DetachedCase{"SignerFromAnotherCa", "tool.bin", "other-signer", false, kSigner, false,
                     "isVaildSignature: code signature invalid: "},
        DetachedCase{"CaAsSigner", "tool.bin", "pkg-ca", false, "Lumora Development Package CA", false,
                     "isVaildSignature: code signature invalid: "},
        DetachedCase{"FileChanged", "tool.bin", "signer", true, kSigner, false,
                     "isVaildSignature: code signature invalid: "},
        DetachedCase{"NoSignatureFile", "tool.bin", "", false, kSigner, false,
                     "isVaildSignature: SecStaticCodeCreateWithPath failed: "}),
    [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------------------------
// lumora-pkgsign and the routine's text.

struct ToolRun {
  int status;
  std::string out, err;
};

// Takes the arguments by value because it puts the program name in front, where a real argument
// list has it. Callers pass just the command and its options.
ToolRun pkgsignRun(std::vector<std::string> args) {
  args.insert(args.begin(), "lumora-pkgsign");
  std::ostringstream out, err;
  const int status = pkgsign::run(args, out, err);
  return {status, out.str(), err.str()};
}

TEST_F(SignedPackageTest, PkgsignRefusesASignedPackageUnlessReplacing) {
  const std::string again = (dir_ / "again.deb").string();
  ToolRun run =
      pkgsignRun({"sign", "--cert", pkiFile("signer.pem"), "--key", pkiFile("signer.key"), packages_.signedDeb, again});
  EXPECT_EQ(1, run.status);
  EXPECT_NE(std::string::npos, run.err.find("already signed"));
  // A refusal must not leave an output file that could be taken for a signed package.
  EXPECT_FALSE(std::filesystem::exists(again));

  run = pkgsignRun({"sign", "--replace", "--cert", pkiFile("other-signer.pem"), "--key", pkiFile("other-signer.key"),
                    packages_.signedDeb, again});
  ASSERT_EQ(0, run.status) << run.err;
  // One signature member, by the new signer, over the same signed part.
  deb_archive::Archive archive;
  std::string error;
  ASSERT_EQ(deb_archive::Problem::None, deb_archive::read(again, archive, error));
  // A Debian package has three members, so four means exactly one signature. Five would mean that
  // the old signature was kept beside the new one.
  EXPECT_EQ(4u, archive.members.size());
  // The signed part is as long as the whole unsigned package, so the old signature is not covered
  // by the new one.
  EXPECT_EQ(std::filesystem::file_size(packages_.unsignedDeb), archive.signedLength());
  // Checked from both sides: the new signer's CA now accepts the package and the old one no longer
  // does.
  EXPECT_EQ(0, pkgsignRun({"verify", "--anchors", pkiFile("other-ca.pem"), again}).status);
  run = pkgsignRun({"verify", "--anchors", pkiFile("pkg-ca.pem"), again});
  EXPECT_EQ(1, run.status);
  EXPECT_EQ(0u, run.err.rfind("untrusted signer", 0)) << run.err;
}

// Only what the checks would accept is signed: a CA or a web server certificate is refused
// with the reason, and nothing is written.
TEST_F(SignedPackageTest, PkgsignRefusesACertificateThatMayNotSign) {
  struct Row {
    // The common stem of the certificate and key files: "server" stands for server.pem and
    // server.key.
    const char* cert;
    const char* reason;
  };
  const Row rows[] = {{"pkg-ca", "a CA certificate cannot sign"},
                      {"server", "no code-signing extended key usage"}};
  for (const Row& row : rows) {
    const std::string out = (dir_ / (std::string(row.cert) + ".deb")).string();
    const ToolRun run = pkgsignRun({"sign", "--cert", pkiFile(std::string(row.cert) + ".pem"), "--key",
                                    pkiFile(std::string(row.cert) + ".key"), packages_.unsignedDeb, out});
    EXPECT_EQ(1, run.status) << row.cert;
    // The message has to start with the certificate's path and the reason, so the user can see
    // which file was refused and why.
    EXPECT_EQ(0u, run.err.rfind("refusing to sign with " + pkiFile(std::string(row.cert) + ".pem") + ": " + row.reason, 0))
        << run.err;
    EXPECT_NE(std::string::npos, run.err.find("extendedKeyUsage codeSigning")) << run.err;
    // One newline means the whole message is a single line.
    EXPECT_EQ(1, std::count(run.err.begin(), run.err.end(), '\n')) << run.err;
    EXPECT_FALSE(std::filesystem::exists(out));
  }
  // The development signer is a code-signing certificate.
  EXPECT_EQ(0, pkgsignRun({"sign", "--cert", pkiFile("signer.pem"), "--key", pkiFile("signer.key"), packages_.unsignedDeb,
                           (dir_ / "signed-again.deb").string()})
                   .status);
}

TEST_F(SignedPackageTest, PkgsignVerifyGivesOneLineReasons) {
  struct Row {
    std::string path;
    int status;
    const char* reason;
  };
  // Status 1 means that the file was read and refused, status 2 that it could not be opened at
  // all. Changed content and bytes added after the signature both count as a bad signature, while
  // a file that is no archive gets its own reason.
  const Row rows[] = {
      {packages_.signedDeb, 0, ""},
      {unsignedPackage(packages_), 1, "no signature"},
      {dataTarChanged(packages_), 1, "bad signature"},
      {otherCaPackage(packages_), 1, "untrusted signer"},
      {junkAfterSignature(packages_), 1, "bad signature"},
      {notAnArchive(packages_), 1, "not a Debian package"},
      {emptyArchive(packages_), 1, "not a Debian package: no members"},
      {(dir_ / "missing.deb").string(), 2, "cannot open"},
  };
  for (const Row& row : rows) {
    const ToolRun run = pkgsignRun({"verify", "--anchors", pkiFile("pkg-ca.pem"), row.path});
    EXPECT_EQ(row.status, run.status) << row.path << ": " << run.err;
    EXPECT_EQ(0u, run.err.rfind(row.reason, 0)) << run.err;
    // An accepted package has no reason to give, so the one-line rule is applied to the failures.
    if (row.status != 0) {
      EXPECT_EQ(1, std::count(run.err.begin(), run.err.end(), '\n')) << run.err;
    }
  }
}

TEST(Pkgsign, HelpAndUsage) {
  const ToolRun help = pkgsignRun({"--help"});
  EXPECT_EQ(0, help.status);
  EXPECT_NE(std::string::npos, help.out.find("_signature.p7s"));
  EXPECT_NE(std::string::npos, help.out.find("--replace"));
  // The wrong calls are, in order: no command, sign without a key, verify without anchors, and an
  // unknown command. Each gives 2, which keeps a usage mistake apart from a refused package, which
  // gives 1.
  EXPECT_EQ(2, pkgsignRun({}).status);
  EXPECT_EQ(2, pkgsignRun({"sign", "--cert", "c.pem", "in.deb", "out.deb"}).status);
  EXPECT_EQ(2, pkgsignRun({"verify", "file.deb"}).status);
  EXPECT_EQ(2, pkgsignRun({"frobnicate"}).status);
}

TEST(PackageCheckText, IsTheRepositoryFileAndCarriesNoSingleQuote) {
  const std::string source =
      test_support::readFile(std::string(LUMORA_SOURCE_DIR) + "/updater_utility/src/verify/package_check.sh");
  // Two empty texts would compare equal, so an empty source is ruled out first.
  ASSERT_FALSE(source.empty());
  EXPECT_EQ(source, package_check::text());
  // Text without a single quote can be put whole between single quotes in a shell command. An
  // apostrophe added to the script, even in a comment, makes this test fail.
  EXPECT_EQ(std::string::npos, package_check::text().find('\''));
}

// The demo package the build makes is signed by the development signer.
TEST(DemoPackage, IsSignedByTheDemoSigner) {
  const std::string built = std::string(LUMORA_BINARY_DIR) + "/demo/lumora_1.0.0_all.deb";
  // The test does not make the package itself, so the demo target has to be built before it runs.
  ASSERT_TRUE(std::filesystem::exists(built)) << "the build makes " << built;
  test_support::TempDir dir;
  const std::string copy = (dir / "lumora_1.0.0_all.deb").string();
  // Works on a copy in a temporary folder, which leaves the build's own package alone. The copy
  // keeps the .deb ending, because isVaildSignature treats files without it as ordinary files with
  // a separate signature.
  std::filesystem::copy_file(built, copy);
  test_settings::set(build_settings::Setting::PackageCaBundle, test_support::readFile(pkiFile("pkg-ca.pem")));
  EXPECT_TRUE(file_helper::isVaildSignature(copy, {kSigner}, SignatureVerificationMode::SecurityFramework));
  std::string output;
  int exitCode = -1;
  ASSERT_TRUE(process_helper::ExecuteProcessWithOutput("/usr/bin/dpkg-deb", {"--field", copy, "Package", "Version"},
                                                       output, exitCode));
  // When asked for more than one field, dpkg-deb prints each with its name in front, hence the two
  // labelled lines.
  EXPECT_EQ("Package: lumora\nVersion: 1.0.0\n", output);
}

}  // namespace
