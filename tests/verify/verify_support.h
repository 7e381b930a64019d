// Helpers shared by the verification tests: real Debian packages made with dpkg-deb and signed
// with the development PKI, and small file edits.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace verify_test {

// Builds a small unsigned .deb (package "fixture") in `dir` with dpkg-deb. Empty on failure.
std::string makeUnsignedDeb(const std::filesystem::path& dir, const std::string& name);

// Signs `in` into `out` with the development PKI's <signer>.pem and .key; aborts the test on failure.
void signDeb(const std::string& in, const std::string& out, const std::string& signer = "signer");

// Offset and size of the named ar member's data; false when it is not there.
bool findMember(const std::string& path, const std::string& prefix, std::uint64_t& offset, std::uint64_t& size);

void flipByte(const std::string& path, std::uint64_t offset);
void appendBytes(const std::string& path, const std::string& bytes);
void truncateTo(const std::string& path, std::uint64_t size);

// Makes FILE.p7s, a DER detached signature of `path`, with the openssl command line tool.
void signDetached(const std::string& path, const std::string& signer);

// A certificate and its key, PEM files.
struct Signer {
  std::string cert;
  std::string key;
};

Signer pkiSigner(const std::string& name);  // pkiFile(<name>.pem), pkiFile(<name>.key)

// A new certificate issued by the development package CA: subject "/O=Lumora Development/CN=<cn>",
// with the extensions in `extensions` (openssl extension-file lines). Files in `dir`.
Signer issueCertificate(const std::filesystem::path& dir, const std::string& name, const std::string& cn,
                        const std::string& extensions);

// Signs `in` into `out` with the openssl command line tool instead of lumora-pkgsign, so that
// certificates pkgsign refuses can sign too: one signer info per entry of `signers`, detached
// unless `attached`.
void signDebWithOpenssl(const std::string& in, const std::string& out, const std::vector<Signer>& signers,
                        bool attached = false);

// The signer of the development packages and the two subject lines its chain prints.
inline constexpr const char* kSigner = "Lumora Demo Signer";
inline constexpr const char* kLeafLine = "CN=Lumora Demo Signer,O=Lumora Development";
inline constexpr const char* kCaLine = "CN=Lumora Development Package CA,O=Lumora Development";

// A fixture package, unsigned and signed, and variants of it made in `dir`.
struct Packages {
  std::filesystem::path dir;
  std::string unsignedDeb;
  std::string signedDeb;

  std::string copyOfSigned(const std::string& name) const;
  std::string signedWith(const std::string& name, const std::vector<Signer>& signers, bool attached = false) const;
  Signer issue(const std::string& name, const std::string& cn, const std::string& extensions) const;
};

// The package CA as the pinned anchors, and the fixture package unsigned and signed.
class SignedPackageFixture : public ::testing::Test {
 protected:
  void SetUp() override;

  test_support::TempDir dir_;
  std::string anchors_;
  Packages packages_;
};

// Variants that more than one check's tests use.
std::string unsignedPackage(const Packages& p);
std::string dataTarChanged(const Packages& p);     // one byte of data.tar flipped
std::string junkAfterSignature(const Packages& p);  // bytes after the last member
std::string notAnArchive(const Packages& p);
std::string emptyArchive(const Packages& p);        // an ar archive without members

}  // namespace verify_test
