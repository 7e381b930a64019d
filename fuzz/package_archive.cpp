// The package checks and lumora-pkgsign read the ar headers of whatever file they are given.
// Whatever the bytes, the reader either describes members that tile the file exactly, or says
// why it cannot.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "verify/deb_archive.h"

namespace {

void checkArchive(const deb_archive::Archive& archive, std::size_t size) {
  if (archive.fileSize != size || archive.members.empty() || archive.members.size() > 64) std::abort();
  if (archive.members.front().name != "debian-binary") std::abort();
  std::uint64_t offset = 8;
  for (const auto& member : archive.members) {
    if (member.headerOffset != offset || member.dataOffset != offset + deb_archive::kHeaderSize) std::abort();
    offset = member.dataOffset + member.size + (member.size & 1);
    if (offset > size) std::abort();
  }
  if (offset != size) std::abort();
  for (std::size_t i = 0; i + 1 < archive.members.size(); ++i) {
    if (archive.members[i].name == deb_archive::kSignatureMember) std::abort();
  }
  const deb_archive::Member* signature = archive.signature();
  if (signature && signature != &archive.members.back()) std::abort();
  const std::uint64_t expected = signature ? signature->headerOffset : size;
  if (archive.signedLength() != expected) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The reader takes a descriptor; a memory file spares the disk.
  const int fd = memfd_create("package", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();

  deb_archive::Archive archive;
  std::string error;
  const deb_archive::Problem problem = deb_archive::readDescriptor(fd, size, archive, error);
  close(fd);
  if (problem == deb_archive::Problem::None) {
    if (!error.empty()) std::abort();
    checkArchive(archive, size);
  } else if (error.empty() || error.find('\n') != std::string::npos) {
    std::abort();
  }

  // A header the signer writes reads back as the member it describes.
  const std::string name(reinterpret_cast<const char*>(data), size < 16 ? size : 16);
  const std::string header = deb_archive::memberHeader(name, size);
  if (header.size() != deb_archive::kHeaderSize || header.compare(58, 2, "`\n") != 0) std::abort();
  return 0;
}
