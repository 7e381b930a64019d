/*
 * Checks a package's detached signature through a single descriptor and turns each outcome into a
 * status with a reason. check() opens the path and passes the descriptor to checkDescriptor(),
 * which parses the archive, loads the signature member into memory and verifies it over the signed
 * part of the same file. The file's metadata is taken before the first read and compared after the
 * last one, so a verdict stands only if both agree.
 */
#include "verify/package_signature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "verify/cms_signature.h"
#include "verify/deb_archive.h"

namespace package_signature {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};

Verdict verdict(Status status, std::string reason) {
  Verdict result;
  result.status = status;
  result.reason = std::move(reason);
  return result;
}

Verdict notRegular() { return verdict(Status::NotSignedPackage, "not a Debian package: not a regular file"); }

bool sameFile(const struct stat& a, const struct stat& b) {
  // Size and modification time are compared as well as identity, because a write in place keeps
  // the device and inode.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

Verdict fromVerification(const cms_signature::Verification& result, BIO* content) {
  using cms_signature::Failure;
  // This test comes before the failure switch: content cut short by a read error could otherwise
  // be reported as a bad signature, Invalid instead of Unchecked.
  if (cms_signature::regionReadFailed(content)) return verdict(Status::Unchecked, "cannot read the package");
  switch (result.failure) {
    case Failure::None: {
      Verdict valid = verdict(Status::Valid, "");
      valid.subjects = result.chainSubjects;
      return valid;
    }
    case Failure::BadAnchors: return verdict(Status::Unchecked, "cannot read the trust anchors");
    case Failure::ContentUnreadable: return verdict(Status::Unchecked, "cannot read the package");
    case Failure::Malformed: return verdict(Status::Invalid, "bad signature: " + result.reason);
    case Failure::BadSignature:
    case Failure::UntrustedSigner:
    case Failure::UnfitSigner: return verdict(Status::Invalid, result.reason);
  }
  return verdict(Status::Invalid, result.reason);
}

}  // namespace

Verdict checkDescriptor(const std::string& anchorsPem, int fd) {
  if (anchorsPem.empty()) return verdict(Status::Unchecked, "cannot read the trust anchors");
  struct stat before {};
  if (fstat(fd, &before) != 0) return verdict(Status::Unchecked, "cannot read the package");
  if (!S_ISREG(before.st_mode)) return notRegular();

  deb_archive::Archive archive;
  std::string error;
  switch (deb_archive::readDescriptor(fd, static_cast<std::uint64_t>(before.st_size), archive, error)) {
    case deb_archive::Problem::None: break;
    case deb_archive::Problem::Unreadable: return verdict(Status::Unchecked, "cannot read the package");
    case deb_archive::Problem::NotDebian:
    case deb_archive::Problem::DataAfterSignature: return verdict(Status::NotSignedPackage, error);
  }
  const deb_archive::Member* member = archive.signature();
  if (!member) return verdict(Status::NotSignedPackage, "no signature");
  // The size comes from the archive itself, so it is bounded before it decides how much memory is
  // allocated below.
  if (member->size == 0 || member->size > deb_archive::kMaxSignatureSize) {
    return verdict(Status::NotSignedPackage, "bad signature: member size " + std::to_string(member->size));
  }
  std::string der(static_cast<std::size_t>(member->size), '\0');
  if (!deb_archive::readAt(fd, member->dataOffset, der.data(), der.size())) {
    return verdict(Status::Unchecked, "cannot read the signature member");
  }

  // The content ends at signedLength(), and the BIO is freed on return while fd stays open for its
  // owner.
  const std::unique_ptr<BIO, BioFree> content(cms_signature::openDescriptorRegion(fd, archive.signedLength()));
  const Verdict result = fromVerification(cms_signature::verifyDetached(anchorsPem, der, content.get()), content.get());

  // A file written to while it was read has no verdict.
  struct stat after {};
  // This overrides every result of the verification, including Valid.
  if (fstat(fd, &after) != 0 || !sameFile(before, after)) {
    return verdict(Status::Unchecked, "the package changed during the check");
  }
  return result;
}

Verdict check(const std::string& anchorsPem, const std::string& path) {
  // Non-blocking: a FIFO at the name must not hold the check up; it is refused below.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // With O_NOFOLLOW a symbolic link at the name gives ELOOP. These errors mean there is no
    // regular file to check, while others, such as EACCES, leave the question open and give
    // Unchecked.
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR || errno == ENXIO) return notRegular();
    return verdict(Status::Unchecked, "cannot read the package");
  }
  // Opened; from here on ordinary blocking reads (a regular file never waits anyway).
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  const Verdict result = checkDescriptor(anchorsPem, fd);
  close(fd);
  return result;
}

// Yields an empty string for a verdict without subjects, which is the case for each one built here
// except Valid.
std::string subjectLines(const Verdict& verdict) {
  std::string text;
  for (const std::string& subject : verdict.subjects) text += subject + "\n";
  return text;
}

}  // namespace package_signature
