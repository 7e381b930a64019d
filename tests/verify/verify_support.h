// Helpers shared by the verification tests: a readable log, real Debian packages made with
// dpkg-deb and signed with the development PKI, and small file edits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace verify_test {

// Routes the process's log into a plain file of its own (tests run side by side in one
// folder). text() closes the log and returns everything written so far; call it once.
class LogCapture {
 public:
  LogCapture();
  std::string text();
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

}  // namespace verify_test
