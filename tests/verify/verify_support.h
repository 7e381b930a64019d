// Helpers shared by the verification tests: a readable log, real Debian packages made with
// dpkg-deb and signed with the development PKI, and small file edits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace verify_test {

// What the process logs from now on. The log is started once per process (encrypted, as the
// application writes it, in a file of its own: tests run side by side in one folder) and kept
// open, so captures work one after another in one process. text() returns the deciphered
// lines written since the capture began.
class LogCapture {
 public:
  LogCapture();
  std::string text() const;

 private:
  std::size_t skip_ = 0;
};

// The development PKI made at configure time: "<name>.pem" and "<name>.key".
std::string pki(const std::string& file);

// Builds a small unsigned .deb (package "fixture") in `dir` with dpkg-deb. Empty on failure.
std::string makeUnsignedDeb(const std::filesystem::path& dir, const std::string& name);

// Signs `in` into `out` with pki(<signer>.pem/.key); aborts the test on failure.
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

Signer pkiSigner(const std::string& name);  // pki(<name>.pem), pki(<name>.key)

// A new certificate issued by the development package CA: subject "/O=Lumora Development/CN=<cn>",
// with the extensions in `extensions` (openssl extension-file lines). Files in `dir`.
Signer issueCertificate(const std::filesystem::path& dir, const std::string& name, const std::string& cn,
                        const std::string& extensions);

// Signs `in` into `out` with the openssl command line tool instead of lumora-pkgsign, so that
// certificates pkgsign refuses can sign too: one signer info per entry of `signers`, detached
// unless `attached`.
void signDebWithOpenssl(const std::string& in, const std::string& out, const std::vector<Signer>& signers,
                        bool attached = false);

}  // namespace verify_test
