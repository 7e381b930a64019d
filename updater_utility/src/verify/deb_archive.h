// deb_archive: the ar member layout of a Debian package, as far as signing and checking need
// it. The rules are those of the package check routine (package_check.sh): "!<arch>\n", then
// at most 64 members that tile the file exactly, "debian-binary" first, and a
// "_signature.p7s" member, when there is one, last with nothing after it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace deb_archive {

// The member that carries the signature; dpkg skips members whose names begin with "_".
inline constexpr const char* kSignatureMember = "_signature.p7s";
inline constexpr std::uint64_t kHeaderSize = 60;
// Certificate chains are a few kilobytes; anything much larger is not a signature of ours.
inline constexpr std::uint64_t kMaxSignatureSize = 1 << 20;

struct Member {
  std::string name;  // without the padding and the trailing "/" some ar writers add
  std::uint64_t headerOffset = 0;
  std::uint64_t dataOffset = 0;
  std::uint64_t size = 0;
};

enum class Problem : int {
  None = 0,
  Unreadable,          // the file cannot be opened or read
  NotDebian,           // not an ar archive, no members, damaged headers, debian-binary not first, cut short
  DataAfterSignature,  // anything follows the signature member
};

struct Archive {
  std::vector<Member> members;
  std::uint64_t fileSize = 0;

  // The signature member when it is the last member, else null.
  const Member* signature() const;
  // Length of the signed part: every byte before the signature member's header, or the whole
  // file when there is no signature.
  std::uint64_t signedLength() const;
};

// Reads every member header of the first `fileSize` bytes of `fd` with pread (the file
// position is left alone). On failure `error` says why in one line, in the words of the
// package check routine. Blocking; reads only the headers.
Problem readDescriptor(int fd, std::uint64_t fileSize, Archive& archive, std::string& error);

// The same for the file at `path` (links followed), opened read-only for the call.
Problem read(const std::string& path, Archive& archive, std::string& error);

// Reads exactly `size` bytes at `offset`; false on a read error or an early end of file.
bool readAt(int fd, std::uint64_t offset, char* out, std::size_t size);

// The 60-byte ar header of a member, as dpkg-deb writes them (owner 0, mode 100644, time 0).
std::string memberHeader(const std::string& name, std::uint64_t size);

}  // namespace deb_archive
