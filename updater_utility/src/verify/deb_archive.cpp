/*
 * Walks the headers of an ar archive and records where each member lies, without reading member
 * contents. read opens the file and passes its size to readDescriptor, which fills an Archive. The
 * Archive then answers where the signature is and how many bytes it covers. Offsets count from the
 * start of the file, and a member starts where the padded data of the previous one ends.
 */
#include "verify/deb_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace deb_archive {
namespace {

// The array has a ninth byte, the NUL, so comparisons name the length 8 instead of using sizeof.
constexpr char kMagic[] = "!<arch>\n";
constexpr std::size_t kMaxMembers = 64;

// Decimal digits followed only by spaces; false for anything else.
bool parseSize(const char* field, std::size_t width, std::uint64_t& size) {
  // "42" padded with spaces gives 42, while "4 2" or a blank field is refused. The ten-digit field
  // used here tops out at 9999999999, far below the 64-bit limit.
  size = 0;
  std::size_t i = 0;
  for (; i < width && field[i] >= '0' && field[i] <= '9'; ++i) size = size * 10 + static_cast<unsigned>(field[i] - '0');
  if (i == 0) return false;
  for (; i < width; ++i) {
    if (field[i] != ' ') return false;
  }
  return true;
}

// The padding goes first, because a trailing slash stands before the spaces: "_signature.p7s/ "
// becomes "_signature.p7s".
std::string parseName(const char* field) {
  std::string name(field, 16);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  if (!name.empty() && name.back() == '/') name.pop_back();
  return name;
}

Problem failWith(Problem problem, const std::string& text, std::string& error) {
  error = text;
  return problem;
}

}  // namespace

// The pointer refers into `members`, so it is valid until that vector changes or the Archive is
// gone.
const Member* Archive::signature() const {
  if (members.empty() || members.back().name != kSignatureMember) return nullptr;
  return &members.back();
}

std::uint64_t Archive::signedLength() const {
  const Member* member = signature();
  return member ? member->headerOffset : fileSize;
}

// pread may deliver less than asked, so the loop goes on from where it stopped. After a false
// return `out` may be partly filled.
bool readAt(int fd, std::uint64_t offset, char* out, std::size_t size) {
  while (size > 0) {
    const ssize_t got = pread(fd, out, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    size -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

Problem readDescriptor(int fd, std::uint64_t fileSize, Archive& archive, std::string& error) {
  archive = Archive();
  error.clear();
  archive.fileSize = fileSize;

  char magic[8];
  if (fileSize < sizeof magic || !readAt(fd, 0, magic, sizeof magic) || std::memcmp(magic, kMagic, 8) != 0) {
    return failWith(Problem::NotDebian, "not a Debian package: not an ar archive", error);
  }

  std::uint64_t offset = sizeof magic;
  bool signatureSeen = false;
  while (offset < fileSize) {
    // Reached when bytes remain after the signature member, even a single one that could not form
    // a header.
    if (signatureSeen) return failWith(Problem::DataAfterSignature, "data after the signature", error);
    if (archive.members.size() == kMaxMembers) {
      return failWith(Problem::NotDebian, "not a Debian package: too many members", error);
    }
    char header[kHeaderSize];
    Member member;
    // A header that runs past the end is as damaged as one with bad fields.
    if (fileSize - offset < kHeaderSize || !readAt(fd, offset, header, sizeof header) || header[58] != '`' ||
        header[59] != '\n' || !parseSize(header + 48, 10, member.size)) {
      return failWith(Problem::NotDebian,
                      "not a Debian package: damaged member header at offset " + std::to_string(offset), error);
    }
    member.name = parseName(header);
    member.headerOffset = offset;
    member.dataOffset = offset + kHeaderSize;
    if (archive.members.empty() && member.name != "debian-binary") {
      return failWith(Problem::NotDebian, "not a Debian package: debian-binary is not the first member", error);
    }
    signatureSeen = member.name == kSignatureMember;
    // Member data is padded to an even length. The first header is at 8 and its data at 68; a size
    // of 4 puts the next header at 72, a size of 5 at 74.
    offset = member.dataOffset + member.size + (member.size & 1);
    archive.members.push_back(member);
  }
  // A size that points past the end stops the loop with `offset` beyond `fileSize`, and so does a
  // missing padding byte.
  if (offset != fileSize) {
    return failWith(Problem::NotDebian, "not a Debian package: the last member is cut short", error);
  }
  // An ar archive with no members at all has no debian-binary either.
  if (archive.members.empty()) return failWith(Problem::NotDebian, "not a Debian package: no members", error);
  return Problem::None;
}

Problem read(const std::string& path, Archive& archive, std::string& error) {
  // Clears any earlier result, so a file that cannot be opened leaves an empty archive.
  archive = Archive();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failWith(Problem::Unreadable, "cannot open " + path, error);
  struct stat info {};
  Problem problem = Problem::Unreadable;
  if (fstat(fd, &info) != 0 || info.st_size < 0) {
    error = "cannot read " + path;
  } else {
    problem = readDescriptor(fd, static_cast<std::uint64_t>(info.st_size), archive, error);
  }
  close(fd);
  return problem;
}

std::string memberHeader(const std::string& name, std::uint64_t size) {
  // The fields add up to 16 + 12 + 6 + 6 + 8 + 10 + 2 = 60 bytes; the extra one takes the NUL from
  // snprintf and is not returned.
  char header[kHeaderSize + 1];
  std::snprintf(header, sizeof header, "%-16.16s%-12s%-6s%-6s%-8s%-10llu`\n", name.c_str(), "0", "0", "0", "100644",
                static_cast<unsigned long long>(size));
  return std::string(header, kHeaderSize);
}

}  // namespace deb_archive
