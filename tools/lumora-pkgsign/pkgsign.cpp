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

#include "deb_archive.h"
#include "utils/cms_signature.h"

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
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using CertPtr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsFree>;
using CertsPtr = std::unique_ptr<STACK_OF(X509), CertsFree>;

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

bool loadSigner(const SignRequest& request, CertPtr& cert, KeyPtr& key, CertsPtr& chain, std::string& error) {
  BioPtr certIn(BIO_new_file(request.certPath.c_str(), "r"));
  if (certIn) cert.reset(PEM_read_bio_X509(certIn.get(), nullptr, noPassword, nullptr));
  if (!cert) {
    error = "cannot read the certificate " + request.certPath;
    return false;
  }
  BioPtr keyIn(BIO_new_file(request.keyPath.c_str(), "r"));
  if (keyIn) key.reset(PEM_read_bio_PrivateKey(keyIn.get(), nullptr, noPassword, nullptr));
  if (!key) {
    error = "cannot read the private key " + request.keyPath + " (it must be PEM and unencrypted)";
    return false;
  }
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    error = "the private key does not belong to the certificate";
    return false;
  }
  chain.reset(sk_X509_new_null());
  if (!request.chainPath.empty()) {
    BioPtr chainIn(BIO_new_file(request.chainPath.c_str(), "r"));
    if (!chainIn) {
      error = "cannot read the chain " + request.chainPath;
      return false;
    }
    while (X509* extra = PEM_read_bio_X509(chainIn.get(), nullptr, noPassword, nullptr)) {
      sk_X509_push(chain.get(), extra);
    }
    ERR_clear_error();
    if (sk_X509_num(chain.get()) == 0) {
      error = "no certificate in the chain " + request.chainPath;
      return false;
    }
  }
  ERR_clear_error();
  return true;
}

bool signRegion(const SignRequest& request, std::uint64_t length, std::string& der, std::string& error) {
  CertPtr cert;
  KeyPtr key;
  CertsPtr chain;
  if (!loadSigner(request, cert, key, chain, error)) return false;
  int openError = 0;
  BioPtr content(cms_signature::openFileRegion(request.input, length, openError));
  if (!content) {
    error = "cannot read " + request.input + ": " + std::strerror(openError);
    return false;
  }
  CmsPtr cms(CMS_sign(cert.get(), key.get(), chain.get(), content.get(), CMS_BINARY | CMS_DETACHED));
  if (!cms) {
    error = "signing failed: " + openSslError();
    return false;
  }
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || i2d_CMS_bio(out.get(), cms.get()) != 1) {
    error = "cannot encode the signature: " + openSslError();
    return false;
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  der.assign(data, static_cast<std::size_t>(size));
  return true;
}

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

bool copyPrefix(const std::string& input, std::uint64_t length, int out) {
  const int in = open(input.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  std::unique_ptr<char[]> buffer(new char[1 << 20]);
  bool ok = true;
  while (ok && length > 0) {
    const std::size_t want = length < (1u << 20) ? static_cast<std::size_t>(length) : (1u << 20);
    const ssize_t got = read(in, buffer.get(), want);
    if (got < 0 && errno == EINTR) continue;
    ok = got > 0 && writeAll(out, buffer.get(), static_cast<std::size_t>(got));
    if (ok) length -= static_cast<std::uint64_t>(got);
  }
  close(in);
  return ok;
}

// The signed prefix, the signature member and its padding, put in place by one rename.
bool writeSigned(const SignRequest& request, std::uint64_t length, const std::string& der, std::string& error) {
  std::string temp = request.output + ".XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    error = "cannot create " + temp + ": " + std::strerror(errno);
    return false;
  }
  const mode_t mask = umask(0);
  umask(mask);
  std::string tail = deb_archive::memberHeader(deb_archive::kSignatureMember, der.size()) + der;
  if (der.size() % 2) tail += '\n';
  const bool ok = fchmod(fd, 0666 & ~mask) == 0 && copyPrefix(request.input, length, fd) &&
                  writeAll(fd, tail.data(), tail.size()) && fsync(fd) == 0;
  const int saved = errno;
  if (close(fd) != 0 || !ok || rename(temp.c_str(), request.output.c_str()) != 0) {
    error = "cannot write " + request.output + ": " + std::strerror(ok ? errno : saved);
    unlink(temp.c_str());
    return false;
  }
  return true;
}

bool hasMember(const deb_archive::Archive& archive, std::size_t index, const char* prefix) {
  return archive.members.size() > index && archive.members[index].name.rfind(prefix, 0) == 0;
}

}  // namespace

bool sign(const SignRequest& request, std::string& error) {
  deb_archive::Archive archive;
  const deb_archive::Problem problem = deb_archive::read(request.input, archive, error);
  if (problem == deb_archive::Problem::DataAfterSignature) {
    error = "not a Debian package: data after the signature member";
    return false;
  }
  if (problem != deb_archive::Problem::None) return false;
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
  return signRegion(request, length, der, error) && writeSigned(request, length, der, error);
}

VerifyReport verify(const std::string& anchorsPath, const std::string& path) {
  VerifyReport report;
  std::string anchors;
  if (!readFile(anchorsPath, anchors)) {
    report.reason = "cannot read the anchors " + anchorsPath;
    return report;
  }
  deb_archive::Archive archive;
  std::string error;
  const deb_archive::Problem problem = deb_archive::read(path, archive, error);
  if (problem == deb_archive::Problem::Unreadable) {
    report.reason = error;
    return report;
  }
  report.verdict = Verdict::Invalid;
  if (problem == deb_archive::Problem::DataAfterSignature) {
    report.reason = "bad signature: data after the signature member";
    return report;
  }
  if (problem != deb_archive::Problem::None) {
    report.reason = error;
    return report;
  }
  const deb_archive::Member* member = archive.signature();
  if (!member) {
    report.reason = "no signature";
    return report;
  }
  if (member->size == 0 || member->size > deb_archive::kMaxSignatureSize) {
    report.reason = "bad signature: signature member of " + std::to_string(member->size) + " bytes";
    return report;
  }
  std::string der(static_cast<std::size_t>(member->size), '\0');
  std::ifstream in(path, std::ios::in | std::ios::binary);
  in.seekg(static_cast<std::streamoff>(member->dataOffset));
  if (!in.read(der.data(), static_cast<std::streamsize>(der.size()))) {
    report.verdict = Verdict::Error;
    report.reason = "cannot read the signature member of " + path;
    return report;
  }
  int openError = 0;
  BioPtr content(cms_signature::openFileRegion(path, archive.signedLength(), openError));
  const cms_signature::Verification result = cms_signature::verifyDetached(anchors, der, content.get());
  switch (result.failure) {
    case cms_signature::Failure::None:
      report.verdict = Verdict::Valid;
      report.subjects = result.chainSubjects;
      break;
    case cms_signature::Failure::BadAnchors:
      report.verdict = Verdict::Error;
      report.reason = "no certificate in the anchors " + anchorsPath;
      break;
    case cms_signature::Failure::ContentUnreadable:
      report.verdict = Verdict::Error;
      report.reason = "cannot read " + path + ": " + std::strerror(openError);
      break;
    case cms_signature::Failure::UntrustedSigner:
      report.reason = result.reason;
      break;
    case cms_signature::Failure::Malformed:
    case cms_signature::Failure::BadSignature:
      report.reason = result.reason.rfind("bad signature", 0) == 0 ? result.reason : "bad signature: " + result.reason;
      break;
  }
  return report;
}

}  // namespace pkgsign
