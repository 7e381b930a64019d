/*
 * Checks a detached CMS signature against anchors given by the caller and supplies the BIOs that
 * stream the signed bytes. verifyDetached builds a store, parses the DER, settles the structure,
 * lets CMS_verify pull the content through the BIO, and only then applies signerRuleFailure to the
 * signer. Each region BIO carries its own heap-allocated Region, which refill loads in blocks and
 * regionRead hands out in smaller pieces. OpenSSL's error queue belongs to the thread, so it is
 * cleared around the work to keep other calls' entries out of a result. Query regionReadFailed
 * before freeing the BIO.
 */
#include "verify/cms_signature.h"

#include "fs/file_helper.h"
#include "net/pinned_trust.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace cms_signature {
namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;

void freeBio(BIO* bio) { BIO_free_all(bio); }
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, freeBio>>;

// For stacks from a get1 call, which hold a reference on each certificate: both the references and
// the stack go.
void freeCerts(STACK_OF(X509) * certs) { sk_X509_pop_free(certs, X509_free); }
// For CMS_get0_signers: the stack is the caller's, but its certificates still belong to the CMS
// structure, so only the stack is freed.
void freeSignerStack(STACK_OF(X509) * certs) { sk_X509_free(certs); }

// Only the given anchors: no default paths, so the system's CAs are never trusted here. The
// bundle is read by the same parser as the pinned TLS bundle, so a damaged certificate, or one
// the store refuses, leaves no store at all rather than a store with fewer anchors.
StorePtr loadAnchors(const std::string& pem) {
  const pinned_trust::Anchors anchors(pem);
  StorePtr store(X509_STORE_new());
  if (!store || !anchors.addTo(store.get())) return nullptr;
  // Without a purpose here CMS_verify falls back to its S/MIME signing default, which a
  // certificate limited to code signing fails. signerRuleFailure judges the usage instead.
  X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
  return store;
}

struct OpenSslFailure {
  int code = -1;
  bool signerCertificate = false;  // the chain, not the signature, was the problem
  std::string text;
};

// Drains the error queue; the last entry names the failure, an attached text (such as the
// certificate verification error) goes with it.
OpenSslFailure takeErrors() {
  OpenSslFailure failure;
  unsigned long last = 0;
  const char* data = nullptr;
  int flags = 0;
  std::string detail;
  // Entries come out oldest first. Every one is tested for a certificate problem, because that
  // entry need not be the last, and the attached text is copied at once since the queue owns it.
  for (unsigned long e; (e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0;) {
    last = e;
    const int reason = ERR_GET_REASON(e);
    if (ERR_GET_LIB(e) == ERR_LIB_CMS &&
        (reason == CMS_R_CERTIFICATE_VERIFY_ERROR || reason == CMS_R_SIGNER_CERTIFICATE_NOT_FOUND)) {
      failure.signerCertificate = true;
    }
    if (data && (flags & ERR_TXT_STRING) && *data) detail = data;
  }
  // Zero means the queue was empty, so code keeps its -1.
  if (last == 0) {
    failure.text = "unknown error";
    return failure;
  }
  failure.code = ERR_GET_REASON(last);
  const char* reasonText = ERR_reason_error_string(last);
  failure.text = reasonText ? reasonText : "unknown error";
  if (!detail.empty()) failure.text += " (" + detail + ")";
  return failure;
}

std::string utf8CommonName(X509* cert) {
  const X509_NAME* name = X509_get_subject_name(cert);
  // Searching from -1 starts at the first entry, so the first common name wins when there are
  // several.
  const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (index < 0) return {};
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, value);
  if (length < 0) return {};
  std::string text(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
  OPENSSL_free(utf8);
  return text;
}

// Builds the chain a second time to list its subjects, with the certificates embedded in the CMS
// as untrusted helpers for reaching an anchor. The list stays empty if that fails.
std::vector<std::string> chainOf(X509_STORE* store, X509* leaf, CMS_ContentInfo* cms) {
  std::vector<std::string> subjects;
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  STACK_OF(X509)* certs = CMS_get1_certs(cms);
  if (ctx && X509_STORE_CTX_init(ctx.get(), store, leaf, certs) == 1 && X509_verify_cert(ctx.get()) == 1) {
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
    for (int i = 0; i < sk_X509_num(chain); ++i) subjects.push_back(subjectLine(sk_X509_value(chain, i)));
  }
  // The context borrows certs without taking ownership, so it has to go before they are freed.
  ctx.reset();
  if (certs) freeCerts(certs);
  return subjects;
}

Verification fail(Failure failure, int code, std::string reason) {
  Verification result;
  result.failure = failure;
  result.code = code;
  result.reason = std::move(reason);
  return result;
}

}  // namespace

std::string subjectLine(const X509* cert) {
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out) return {};
  // Dropping ESC_MSB leaves bytes above 127 as UTF-8 instead of \XX escapes.
  X509_NAME_print_ex(out.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied before out is destroyed.
  const long length = BIO_get_mem_data(out.get(), &data);
  return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

std::string signerRuleFailure(X509* cert) {
  const std::uint32_t flags = X509_get_extension_flags(cert);
  const std::uint32_t keyUsage = X509_get_key_usage(cert);  // all bits when the extension is absent
  // Both usage getters return all bits set when their extension is absent. Without this flag, a
  // certificate with no key usage would seem to have keyCertSign and be refused as a CA; the
  // extended usage test needs EXFLAG_XKUSAGE for the opposite reason, as it would pass.
  const bool listsKeyUsage = (flags & EXFLAG_KUSAGE) != 0;
  if ((flags & EXFLAG_CA) != 0 || (listsKeyUsage && (keyUsage & KU_KEY_CERT_SIGN) != 0)) {
    return "a CA certificate cannot sign";
  }
  // Only the code-signing purpose itself; "any extended key usage" is not a promise to sign code.
  if ((flags & EXFLAG_XKUSAGE) == 0 || (X509_get_extended_key_usage(cert) & XKU_CODE_SIGN) == 0) {
    return "no code-signing extended key usage";
  }
  if (listsKeyUsage && (keyUsage & KU_DIGITAL_SIGNATURE) == 0) {
    return "key usage lacks digitalSignature";
  }
  return {};
}

Verification verifyDetached(const std::string& anchorsPem, const std::string& signatureDer, BIO* content) {
  ERR_clear_error();
  StorePtr store = loadAnchors(anchorsPem);
  if (!store) return fail(Failure::BadAnchors, -1, "no trust anchors");

  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(signatureDer.data());
  CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(signatureDer.size())));
  // Parse errors are dropped because the structural failures below report fixed texts, and
  // takeErrors should see only what CMS_verify adds.
  ERR_clear_error();
  if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
    return fail(Failure::Malformed, -1, "not a CMS signed-data structure");
  }
  // d2i moves cursor just past the structure it parsed. If 1990 of 2000 bytes were consumed, the
  // ten left over make the input malformed.
  if (cursor != reinterpret_cast<const unsigned char*>(signatureDer.data()) + signatureDer.size()) {
    return fail(Failure::Malformed, -1, "data after the signature structure");
  }
  if (CMS_is_detached(cms.get()) != 1) return fail(Failure::Malformed, -1, "signature is not detached");
  if (sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())) != 1) {
    return fail(Failure::Malformed, -1, "not exactly one signer");
  }
  if (!content) return fail(Failure::ContentUnreadable, -1, "no content");

  // CMS_BINARY prevents line-ending translation, which would change the digest of binary content.
  // A failed content read also ends up here and is reported as BadSignature; regionReadFailed
  // tells the two apart.
  if (CMS_verify(cms.get(), nullptr, store.get(), content, nullptr, CMS_BINARY) != 1) {
    const OpenSslFailure error = takeErrors();
    if (error.signerCertificate) return fail(Failure::UntrustedSigner, error.code, "untrusted signer: " + error.text);
    return fail(Failure::BadSignature, error.code, "bad signature: " + error.text);
  }

  Verification result;
  // leaf is borrowed from cms and stays valid only while cms lives.
  STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
  X509* leaf = signers && sk_X509_num(signers) == 1 ? sk_X509_value(signers, 0) : nullptr;
  const std::string unfit = leaf ? signerRuleFailure(leaf) : "no signer certificate";
  if (unfit.empty()) {
    result.failure = Failure::None;
    result.code = 0;
    result.leafCommonName = utf8CommonName(leaf);
    result.chainSubjects = chainOf(store.get(), leaf, cms.get());
  } else {
    result = fail(Failure::UnfitSigner, -1, "untrusted signer: " + unfit);
  }
  if (signers) freeSignerStack(signers);
  ERR_clear_error();
  return result;
}

namespace {

// Large reads under OpenSSL's 4 KiB requests: one pread per block instead of one per request.
constexpr std::size_t kRegionBlock = 1 << 20;

// Bytes from start to end are in memory but not handed out; remaining counts those still in the
// file. A 2.5 MiB region takes blocks of 1, 1 and 0.5 MiB when reads come back full, leaving
// remaining at 1.5, 0.5 and 0 MiB. Once set, failed is never cleared.
struct Region {
  int fd = -1;
  bool ownsFd = false;
  bool failed = false;
  std::uint64_t offset = 0;     // of the next block to read
  std::uint64_t remaining = 0;  // bytes of the region not yet read into the block
  std::unique_ptr<char[]> block{new char[kRegionBlock]};
  std::size_t start = 0, end = 0;  // unread bytes of the block

  ~Region() {
    if (ownsFd && fd >= 0) close(fd);
  }

  bool refill() {
    // Needs remaining above zero: a zero-byte pread returns 0, which would count as an early end.
    // regionRead checks this first.
    const std::size_t want = remaining < kRegionBlock ? static_cast<std::size_t>(remaining) : kRegionBlock;
    for (;;) {
      if (file_helper::readStopped()) {
        failed = true;
        return false;
      }
      // A short read is fine: end, offset and remaining advance by what arrived, and the next
      // refill continues there.
      const ssize_t got = pread(fd, block.get(), want, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      // A file that ends early is not the content that was asked for.
      if (got <= 0) {
        failed = true;
        return false;
      }
      start = 0;
      end = static_cast<std::size_t>(got);
      file_helper::addPackageBytesRead(static_cast<unsigned long long>(got));
      offset += static_cast<std::uint64_t>(got);
      remaining -= static_cast<std::uint64_t>(got);
      return true;
    }
  }
};

// Returns 0 at the end of the region and -1 on failure, so a truncated file can't pass for a
// complete one. With 100 bytes left in the block, a 4096-byte request gets 100 and the following
// call refills.
int regionRead(BIO* bio, char* out, int length) {
  auto* region = static_cast<Region*>(BIO_get_data(bio));
  if (!region || length <= 0) return 0;
  if (region->failed) return -1;
  if (region->start == region->end) {
    if (region->remaining == 0) return 0;
    if (!region->refill()) return -1;
  }
  const std::size_t available = region->end - region->start;
  const std::size_t n = available < static_cast<std::size_t>(length) ? available : static_cast<std::size_t>(length);
  std::memcpy(out, region->block.get() + region->start, n);
  region->start += n;
  return static_cast<int>(n);
}

long regionCtrl(BIO* bio, int command, long, void*) {
  auto* region = static_cast<Region*>(BIO_get_data(bio));
  switch (command) {
    // remaining reaches 0 as soon as the last block is loaded, so the block must be drained too
    // before this reports the end.
    case BIO_CTRL_EOF: return region && region->remaining == 0 && region->start == region->end ? 1 : 0;
    case BIO_CTRL_FLUSH: return 1;
    default: return 0;
  }
}

int regionCreate(BIO* bio) {
  // BIO_read refuses a BIO not marked initialised. newRegion attaches the Region afterwards.
  BIO_set_init(bio, 1);
  return 1;
}

int regionDestroy(BIO* bio) {
  // The data is still null if the BIO is freed before a Region was attached; deleting null does
  // nothing.
  delete static_cast<Region*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

// The type tells our region BIOs from any other.
int regionType() {
  // BIO_get_new_index gives a new number on each call, so the value must be kept for
  // regionReadFailed to compare against.
  static const int type = BIO_get_new_index() | BIO_TYPE_SOURCE_SINK;
  return type;
}

const BIO_METHOD* regionMethod() {
  // Built once, thread-safely, and kept for the life of the process because the region BIOs refer
  // to it.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(regionType(), "file region");
    if (m) {
      BIO_meth_set_read(m, regionRead);
      BIO_meth_set_ctrl(m, regionCtrl);
      BIO_meth_set_create(m, regionCreate);
      BIO_meth_set_destroy(m, regionDestroy);
    }
    return m;
  }();
  return method;
}

BIO* newRegion(int fd, bool ownsFd, std::uint64_t length) {
  const BIO_METHOD* method = regionMethod();
  if (!method) return nullptr;
  auto region = std::make_unique<Region>();
  BIO* bio = BIO_new(method);
  if (!bio) return nullptr;
  // The descriptor is handed over only after BIO_new succeeded. Earlier, ~Region would close it on
  // failure and openFileRegion would close it again.
  region->fd = fd;
  region->ownsFd = ownsFd;
  region->remaining = length;
  // The whole region is read once, front to back.
  posix_fadvise(fd, 0, static_cast<off_t>(length), POSIX_FADV_SEQUENTIAL);
  BIO_set_data(bio, region.release());
  return bio;
}

}  // namespace

BIO* openFileRegion(const std::string& path, std::uint64_t length, int& error) {
  error = 0;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return nullptr;
  }
  BIO* bio = newRegion(fd, true, length);
  if (!bio) {
    close(fd);
    error = ENOMEM;
  }
  return bio;
}

BIO* openDescriptorRegion(int fd, std::uint64_t length) { return newRegion(fd, false, length); }

bool regionReadFailed(BIO* region) {
  // Another BIO type keeps something else behind its data pointer, so the type is compared before
  // the cast.
  if (!region || BIO_method_type(region) != regionType()) return false;
  const auto* data = static_cast<const Region*>(BIO_get_data(region));
  return data && data->failed;
}

}  // namespace cms_signature
