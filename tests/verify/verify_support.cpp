/*
 * Makes the packages that the verification tests work on. SignedPackageFixture::SetUp pins the
 * test CA, builds one .deb and signs it; the functions that take Packages then derive changed
 * variants from that pair, each as a new file, so that the pair stays as it was. Signatures come
 * from pkgsign or from the openssl tool, whose result is appended here as an archive member.
 * Problems are reported as GoogleTest failures, so the helpers belong inside a running test.
 */
#include "verify_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "install/process_helper.h"
#include "pkgsign.h"
#include "support/pki.h"
#include "support/settings_override.h"
#include "support/temp_dir.h"
#include "verify/deb_archive.h"

namespace verify_test {

using test_support::pkiFile;

std::string makeUnsignedDeb(const std::filesystem::path& dir, const std::string& name) {
  namespace fs = std::filesystem;
  const fs::path root = dir / (name + ".root");
  fs::create_directories(root / "DEBIAN");
  fs::create_directories(root / "opt/fixture");
  // dpkg-deb refuses a DEBIAN folder with tighter permissions than 0755, which a strict umask
  // would give.
  fs::permissions(root / "DEBIAN", fs::perms(0755));
  test_support::writeFile(root / "DEBIAN/control",
                          "Package: fixture\nVersion: 1.0\nArchitecture: all\n"
                          "Maintainer: Test <test@lumora.test>\nDescription: test fixture\n");
  std::string payload;
  for (int i = 0; i < 4000; ++i) payload += "line " + std::to_string(i) + " of the fixture payload\n";
  test_support::writeFile(root / "opt/fixture/data.txt", payload);
  const std::string out = (dir / (name + ".deb")).string();
  std::string output;
  int exitCode = -1;
  // -Zgzip fixes the compression, so the content member is data.tar.gz whatever the tool's
  // default. --root-owner-group records root as the owner without running as root.
  if (!process_helper::ExecuteProcessWithOutput(
          "/usr/bin/dpkg-deb", {"--root-owner-group", "-Zgzip", "--build", root.string(), out}, output, exitCode) ||
      exitCode != 0) {
    // ASSERT cannot be used in a function that returns a value, so the failure is recorded and the
    // empty string tells the caller to stop.
    ADD_FAILURE() << "dpkg-deb failed: " << output;
    return {};
  }
  return out;
}

void signDeb(const std::string& in, const std::string& out, const std::string& signer) {
  pkgsign::SignRequest request;
  request.certPath = pkiFile(signer + ".pem");
  request.keyPath = pkiFile(signer + ".key");
  request.input = in;
  request.output = out;
  std::string error;
  ASSERT_TRUE(pkgsign::sign(request, error)) << error;
}

// Takes the first member whose name starts with `prefix`, so "data.tar" finds data.tar.gz. An
// unreadable archive also gives false, and on false `offset` and `size` keep their old values.
bool findMember(const std::string& path, const std::string& prefix, std::uint64_t& offset, std::uint64_t& size) {
  deb_archive::Archive archive;
  std::string error;
  if (deb_archive::read(path, archive, error) != deb_archive::Problem::None) return false;
  for (const auto& member : archive.members) {
    if (member.name.rfind(prefix, 0) == 0) {
      offset = member.dataOffset;
      size = member.size;
      return true;
    }
  }
  return false;
}

void flipByte(const std::string& path, std::uint64_t offset) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekg(static_cast<std::streamoff>(offset));
  const char c = static_cast<char>(file.get());
  // get() moved the position one byte on, and a file stream has to be repositioned between reading
  // and writing. Flipping the lowest bit then changes the byte whatever it was, 0x41 to 0x40 for
  // example.
  file.seekp(static_cast<std::streamoff>(offset));
  file.put(static_cast<char>(c ^ 0x01));
}

void appendBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << bytes;
}

void truncateTo(const std::string& path, std::uint64_t size) {
  ASSERT_EQ(0, ::truncate(path.c_str(), static_cast<off_t>(size)));
}

// -binary keeps openssl from converting line endings, so the signature covers the exact bytes of
// the file.
void signDetached(const std::string& path, const std::string& signer) {
  std::string output;
  int exitCode = -1;
  ASSERT_TRUE(process_helper::ExecuteProcessWithOutput(
      "/usr/bin/openssl",
      {"cms", "-sign", "-binary", "-in", path, "-signer", pkiFile(signer + ".pem"), "-inkey", pkiFile(signer + ".key"),
       "-outform", "DER", "-out", path + ".p7s"},
      output, exitCode));
  ASSERT_EQ(0, exitCode) << output;
}

Signer pkiSigner(const std::string& name) { return {pkiFile(name + ".pem"), pkiFile(name + ".key")}; }

namespace {

void openssl(const std::vector<std::string>& args) {
  std::string output;
  int exitCode = -1;
  ASSERT_TRUE(process_helper::ExecuteProcessWithOutput("/usr/bin/openssl", args, output, exitCode));
  ASSERT_EQ(0, exitCode) << output;
}

}  // namespace

Signer issueCertificate(const std::filesystem::path& dir, const std::string& name, const std::string& cn,
                        const std::string& extensions) {
  const Signer made{(dir / (name + ".pem")).string(), (dir / (name + ".key")).string()};
  const std::string csr = (dir / (name + ".csr")).string();
  const std::string ext = (dir / (name + ".ext")).string();
  test_support::writeFile(ext, extensions);
  openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", made.key});
  openssl({"req", "-new", "-key", made.key, "-subj", "/O=Lumora Development/CN=" + cn, "-out", csr});
  // By default openssl x509 does not take extensions over from the request, so they are supplied
  // at this step.
  openssl({"x509", "-req", "-in", csr, "-CA", pkiFile("pkg-ca.pem"), "-CAkey", pkiFile("pkg-ca.key"), "-set_serial",
           std::to_string(getpid()), "-days", "30", "-sha256", "-extfile", ext, "-out", made.cert});
  return made;
}

void signDebWithOpenssl(const std::string& in, const std::string& out, const std::vector<Signer>& signers,
                        bool attached) {
  const std::string der = out + ".der";
  std::vector<std::string> args = {"cms", "-sign", "-binary", "-md", "sha256", "-in", in, "-outform", "DER",
                                   "-out", der};
  for (const Signer& signer : signers) {
    args.insert(args.end(), {"-signer", signer.cert, "-inkey", signer.key});
  }
  if (attached) args.push_back("-nodetach");
  openssl(args);
  const std::string signature = test_support::readFile(der);
  std::remove(der.c_str());
  std::string bytes = test_support::readFile(in) +
                      deb_archive::memberHeader(deb_archive::kSignatureMember, signature.size()) + signature;
  // Members of an ar archive start at even offsets. A signature of 1501 bytes gets one newline
  // after it, while its header still says 1501.
  if (signature.size() % 2) bytes += '\n';
  test_support::writeFile(out, bytes);
}

// copy_file throws when the target exists, so a name can be used once per fixture.
std::string Packages::copyOfSigned(const std::string& name) const {
  const std::string path = (dir / name).string();
  std::filesystem::copy_file(signedDeb, path);
  return path;
}

// Starts from the unsigned package, so that the signature made here is the only one in the file.
std::string Packages::signedWith(const std::string& name, const std::vector<Signer>& signers, bool attached) const {
  const std::string path = (dir / name).string();
  signDebWithOpenssl(unsignedDeb, path, signers, attached);
  return path;
}

Signer Packages::issue(const std::string& name, const std::string& cn, const std::string& extensions) const {
  return issueCertificate(dir, name, cn, extensions);
}

void SignedPackageFixture::SetUp() {
  anchors_ = test_support::readFile(pkiFile("pkg-ca.pem"));
  test_settings::set(build_settings::Setting::PackageCaBundle, anchors_);
  packages_.dir = dir_.path();
  packages_.unsignedDeb = makeUnsignedDeb(dir_.path(), "fixture");
  // A fatal failure in SetUp also keeps GoogleTest from running the test body.
  ASSERT_FALSE(packages_.unsignedDeb.empty());
  packages_.signedDeb = (dir_ / "fixture-signed.deb").string();
  signDeb(packages_.unsignedDeb, packages_.signedDeb);
}

std::string unsignedPackage(const Packages& p) {
  const std::string path = (p.dir / "unsigned.deb").string();
  std::filesystem::copy_file(p.unsignedDeb, path);
  return path;
}

// The byte lies in the middle of the member's data, so the archive's headers stay intact and only
// signed content changes. With offset 500 and size 9000 it is byte 5000.
std::string dataTarChanged(const Packages& p) {
  const std::string path = p.copyOfSigned("data-changed.deb");
  std::uint64_t offset = 0, size = 0;
  EXPECT_TRUE(findMember(path, "data.tar", offset, size));
  flipByte(path, offset + size / 2);
  return path;
}

// Five bytes are too few for another member header, which takes 60.
std::string junkAfterSignature(const Packages& p) {
  const std::string path = p.copyOfSigned("junk.deb");
  appendBytes(path, "junk\n");
  return path;
}

std::string notAnArchive(const Packages& p) {
  const std::string path = (p.dir / "text.deb").string();
  test_support::writeFile(path, "Package: fixture\nThis is not an ar archive at all.\n");
  return path;
}

// Has the eight magic bytes that the file of notAnArchive lacks, and ends there.
std::string emptyArchive(const Packages& p) {
  const std::string path = (p.dir / "empty.deb").string();
  test_support::writeFile(path, "!<arch>\n");
  return path;
}

}  // namespace verify_test
