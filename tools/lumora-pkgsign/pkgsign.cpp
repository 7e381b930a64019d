/*
 * Signs a Debian package by appending a detached CMS signature as its last ar member, and verifies
 * such packages with the same check the downloader uses. Signing opens and parses the input, loads
 * and checks the signer, signs the prefix, then writes prefix and signature to a temporary file
 * that is renamed onto the output. One input descriptor serves parsing, hashing and copying, and
 * one length bounds both hashed and copied bytes, so the output begins with exactly what was
 * signed. Nothing is created on disk until the signature exists. Failures come back as false with
 * a message, or as a report whose verdict starts at Error.
 */
#include "pkgsign.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "verify/cms_signature.h"
#include "verify/deb_archive.h"
#include "verify/package_signature.h"

namespace pkgsign {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CmsFree {
  void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
struct CertsFree {
  // Frees the certificates as well as the stack, so a certificate pushed onto the stack must have
  // no other owner.
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using CertPtr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsFree>;
using CertsPtr = std::unique_ptr<STACK_OF(X509), CertsFree>;

// Takes the oldest queued error, usually the root cause, and drops the rest so that a later
// failure does not report them. ERR_reason_error_string returns null for a code it has no text
// for, hence the second fallback.
std::string openSslError() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown OpenSSL error";
  const char* text = ERR_reason_error_string(e);
  return text ? text : "unknown OpenSSL error";
}

bool readFile(const std::string& path, std::string& data) {
  std::ifstream in(path, std::ios::in | std::ios::binary);
  if (!in.is_open()) return false;
  data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Never prompts: an encrypted key is an error, not a question on the terminal.
int noPassword(char*, int, int, void*) { return -1; }

// Loads in order: certificate, its fitness as a signer, key, match between the two, optional
// chain. Each step fails with its own message, and the key file is not opened for a certificate
// that would be refused. On failure the output pointers may already hold what was loaded; their
// owners free it.
bool loadSigner(const SignRequest& request, CertPtr& cert, KeyPtr& key, CertsPtr& chain, std::string& error) {
  BioPtr certIn(BIO_new_file(request.certPath.c_str(), "r"));
  if (certIn) cert.reset(PEM_read_bio_X509(certIn.get(), nullptr, noPassword, nullptr));
  // Covers both a file that does not open and one without a readable PEM certificate, since cert
  // stays null in either case.
  if (!cert) {
    error = "cannot read the certificate " + request.certPath;
    return false;
  }
  // What the checks would refuse is not signed in the first place.
  const std::string unfit = cms_signature::signerRuleFailure(cert.get());
  if (!unfit.empty()) {
    error = "refusing to sign with " + request.certPath + ": " + unfit +
            "; a package signer is an end-entity certificate (basicConstraints CA:FALSE) with "
            "extendedKeyUsage codeSigning and, when it lists key usages, digitalSignature";
    return false;
  }
  BioPtr keyIn(BIO_new_file(request.keyPath.c_str(), "r"));
  if (keyIn) key.reset(PEM_read_bio_PrivateKey(keyIn.get(), nullptr, noPassword, nullptr));
  if (!key) {
    error = "cannot read the private key " + request.keyPath + " (it must be PEM and unencrypted)";
    return false;
  }
  // Catches a mismatched pair here, where the message can name the mistake, before any of the
  // package is hashed.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    error = "the private key does not belong to the certificate";
    return false;
  }
  // The stack exists even without a chain file; an empty one adds no certificates to the
  // signature.
  chain.reset(sk_X509_new_null());
  if (!request.chainPath.empty()) {
    BioPtr chainIn(BIO_new_file(request.chainPath.c_str(), "r"));
    if (!chainIn) {
      error = "cannot read the chain " + request.chainPath;
      return false;
    }
    // The stack takes over each certificate read. The read that finds no further one returns null
    // and leaves an error queued, which has to be cleared below or openSslError would report it
    // for a later failure.
    while (X509* extra = PEM_read_bio_X509(chainIn.get(), nullptr, noPassword, nullptr)) {
      sk_X509_push(chain.get(), extra);
    }
    ERR_clear_error();
    // A chain file that was named but yields no certificate is an error, not the same as naming
    // none.
    if (sk_X509_num(chain.get()) == 0) {
      error = "no certificate in the chain " + request.chainPath;
      return false;
    }
  }
  ERR_clear_error();
  return true;
}

// Produces the DER signature over the first `length` bytes of `in`. CMS_BINARY keeps OpenSSL from
// translating line endings, which would change the hashed bytes, and CMS_DETACHED leaves the
// package itself out of the result. CMS_sign reads the whole region during the call, so this takes
// time in proportion to the package size.
bool signRegion(const SignRequest& request, int in, std::uint64_t length, std::string& der, std::string& error) {
  CertPtr cert;
  KeyPtr key;
  CertsPtr chain;
  if (!loadSigner(request, cert, key, chain, error)) return false;
  BioPtr content(cms_signature::openDescriptorRegion(in, length));
  if (!content) {
    error = "cannot read " + request.input + ": " + std::strerror(ENOMEM);
    return false;
  }
  CmsPtr cms(CMS_sign(cert.get(), key.get(), chain.get(), content.get(), CMS_BINARY | CMS_DETACHED));
  if (!cms) {
    // A failed read of the package also surfaces as a failed CMS_sign, so the content BIO is asked
    // first which of the two happened.
    error = cms_signature::regionReadFailed(content.get()) ? "cannot read " + request.input
                                                           : "signing failed: " + openSslError();
    return false;
  }
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || i2d_CMS_bio(out.get(), cms.get()) != 1) {
    error = "cannot encode the signature: " + openSslError();
    return false;
  }
  char* data = nullptr;
  // The pointer leads into the memory BIO's own buffer, so the bytes are copied into `der` before
  // `out` is destroyed.
  const long size = BIO_get_mem_data(out.get(), &data);
  der.assign(data, static_cast<std::size_t>(size));
  return true;
}

// write may accept only part of the data, so the loop goes on from where it stopped. An
// interrupted call is repeated; a result of zero counts as failure, which keeps the loop from
// spinning.
bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t wrote = write(fd, data, size);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    data += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return true;
}

// Copies in blocks of at most 1 MiB, so memory use does not grow with the package. A length of
// 2,621,440 goes out as two blocks of 1,048,576 and one of 524,288; a length of zero writes
// nothing and succeeds.
bool copyPrefix(int in, std::uint64_t length, int out) {
  constexpr std::size_t kBlock = 1 << 20;
  std::unique_ptr<char[]> buffer(new char[kBlock]);
  for (std::uint64_t offset = 0; offset < length;) {
    const std::size_t want = length - offset < kBlock ? static_cast<std::size_t>(length - offset) : kBlock;
    if (!deb_archive::readAt(in, offset, buffer.get(), want) || !writeAll(out, buffer.get(), want)) return false;
    offset += want;
  }
  return true;
}

// The signed prefix, the signature member and its padding, put in place by one rename.
bool writeSigned(const SignRequest& request, int in, std::uint64_t length, const std::string& der,
                 std::string& error) {
  // The temporary file sits beside the output because rename works only within one file system.
  // mkostemp replaces the X's in place, so `temp` then holds the real name for the rename and for
  // the cleanup.
  std::string temp = request.output + ".XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    error = "cannot create " + temp + ": " + std::strerror(errno);
    return false;
  }
  // The umask can be read only by setting it, so the second call puts it back at once. mkostemp
  // creates the file with mode 0600; applying the mask to 0666 gives the mode of an ordinarily
  // created file, 0644 for a mask of 022.
  const mode_t mask = umask(0);
  umask(mask);
  std::string tail = deb_archive::memberHeader(deb_archive::kSignatureMember, der.size()) + der;
  // Archive members take an even number of bytes. The header keeps the true size: a signature of
  // 1501 bytes is recorded as 1501 and followed by one newline.
  if (der.size() % 2) tail += '\n';
  // The steps stop at the first failure. fsync comes before the rename so that the output name
  // does not come to stand for data not yet on disk.
  const bool ok = fchmod(fd, 0666 & ~mask) == 0 && copyPrefix(in, length, fd) &&
                  writeAll(fd, tail.data(), tail.size()) && fsync(fd) == 0;
  // Saved because the close below may overwrite errno. The message uses the saved value when
  // writing failed, and the current one when close or rename did.
  const int saved = errno;
  // close stands first in the condition so that it runs whether or not writing succeeded. On any
  // failure the temporary file is removed and an existing output stays as it was.
  if (close(fd) != 0 || !ok || rename(temp.c_str(), request.output.c_str()) != 0) {
    error = "cannot write " + request.output + ": " + std::strerror(ok ? errno : saved);
    unlink(temp.c_str());
    return false;
  }
  return true;
}

// Matches by prefix, so "control.tar.xz" and "control.tar.zst" both pass for "control.tar". An
// index past the end is simply false.
bool hasMember(const deb_archive::Archive& archive, std::size_t index, const char* prefix) {
  return archive.members.size() > index && archive.members[index].name.rfind(prefix, 0) == 0;
}

// The input, read through this one descriptor from the first header to the last byte signed.
struct Input {
  int fd = -1;
  ~Input() {
    if (fd >= 0) close(fd);
  }
};

// The size from fstat is what the parser is given as the archive's extent, which is why anything
// but a regular file is refused first. The descriptor belongs to `input` even when this fails.
bool openInput(const std::string& path, Input& input, deb_archive::Archive& archive, std::string& error) {
  input.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (input.fd < 0 || fstat(input.fd, &info) != 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    error = "not a Debian package: not a regular file";
    return false;
  }
  const deb_archive::Problem problem =
      deb_archive::readDescriptor(input.fd, static_cast<std::uint64_t>(info.st_size), archive, error);
  // This problem gets its own wording; for the others the text set by readDescriptor stands.
  if (problem == deb_archive::Problem::DataAfterSignature) error = "not a Debian package: data after the signature member";
  return problem == deb_archive::Problem::None;
}

}  // namespace

// Index 0 is left for debian-binary, so the two tar members must be at 1 and 2. Output and input
// may be the same path: the prefix is copied from the open descriptor before the rename replaces
// the name.
bool sign(const SignRequest& request, std::string& error) {
  Input input;
  deb_archive::Archive archive;
  if (!openInput(request.input, input, archive, error)) return false;
  if (!hasMember(archive, 1, "control.tar") || !hasMember(archive, 2, "data.tar")) {
    error = "not a Debian package: control.tar and data.tar must follow debian-binary";
    return false;
  }
  if (archive.signature() && !request.replace) {
    error = "already signed (use --replace to sign it again)";
    return false;
  }
  const std::uint64_t length = archive.signedLength();
  std::string der;
  return signRegion(request, input.fd, length, der, error) && writeSigned(request, input.fd, length, der, error);
}

// The verdict stays Error on each early return, so an unreadable file is not mistaken for a bad
// signature.
VerifyReport verify(const std::string& anchorsPath, const std::string& path) {
  VerifyReport report;
  std::string anchors;
  if (!readFile(anchorsPath, anchors)) {
    report.reason = "cannot read the anchors " + anchorsPath;
    return report;
  }
  Input input;
  input.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (input.fd < 0) {
    report.reason = "cannot open " + path + ": " + std::strerror(errno);
    return report;
  }
  // The downloader's own check, so that what passes here passes there.
  const package_signature::Verdict verdict = package_signature::checkDescriptor(anchors, input.fd);
  switch (verdict.status) {
    case package_signature::Status::Valid:
      report.verdict = Verdict::Valid;
      report.subjects = verdict.subjects;
      break;
    case package_signature::Status::Unchecked:
      // Unchecked leaves the verdict at Error. The one reason that concerns the anchors is
      // replaced by a message naming the anchors file; the others get the package path appended.
      report.reason = verdict.reason == "cannot read the trust anchors" ? "no certificate in the anchors " + anchorsPath
                                                                        : verdict.reason + ": " + path;
      break;
    case package_signature::Status::Invalid:
    case package_signature::Status::NotSignedPackage:
      report.verdict = Verdict::Invalid;
      report.reason = verdict.reason;
      // Every refusal reads as one of the documented kinds.
      if (report.reason.rfind("not a Debian package", 0) != 0 && report.reason != "no signature" &&
          report.reason.rfind("bad signature", 0) != 0 && report.reason.rfind("untrusted signer", 0) != 0) {
        // A reason such as "digest mismatch" becomes "bad signature: digest mismatch"; reasons
        // that already start with a known kind are left alone.
        report.reason = "bad signature: " + report.reason;
      }
      break;
  }
  return report;
}

}  // namespace pkgsign
