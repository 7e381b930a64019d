// Helpers shared by the verification tests: real Debian packages made with dpkg-deb and signed
// with the development PKI, and small file edits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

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

}  // namespace verify_test
