// cms_signature: in-process verification of detached CMS (PKCS#7) signatures against a fixed
// set of trust anchors. Used for files that carry their signature next to them (FILE.p7s)
// and by the package signing tool. Nothing here is shared between calls; every function is
// thread-safe, blocks while it reads, and reports failures in its result.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace cms_signature {

enum class Failure : int {
  None = 0,
  BadAnchors = 1,       // the anchors PEM holds no certificate, or one that cannot be read or used
  Malformed = 2,        // not a detached CMS signed-data structure with exactly one signer
  BadSignature = 3,     // the signature does not match the content
  UntrustedSigner = 4,  // the signer does not chain to the anchors
  ContentUnreadable = 5,
  UnfitSigner = 6,      // verified, but the signer is not a code-signing end-entity certificate
};

struct Verification {
  Failure failure = Failure::Malformed;
  int code = -1;       // OpenSSL reason code of the failure, -1 when there is none
  std::string reason;  // one line, for logs and messages
  // The verified chain, leaf first, each subject in RFC 2253 form with UTF-8 kept as it is.
  std::vector<std::string> chainSubjects;
  std::string leafCommonName;  // UTF-8; empty when the leaf has none

  bool valid() const { return failure == Failure::None; }
};

// Verifies `signatureDer` over everything `content` yields until its end, trusting only the
// certificates in `anchorsPem` (chains checked for any purpose), and then holds the signer to
// signerRuleFailure. The anchors are read as pinned_trust::Anchors reads a bundle: all of them
// or none. `content` stays owned by the caller.
Verification verifyDetached(const std::string& anchorsPem, const std::string& signatureDer, BIO* content);

// Why `cert` may not sign, or empty when it may: only an end-entity certificate (basic
// constraints not CA, no keyCertSign usage) with the code-signing extended key usage and,
// when it lists key usages, digitalSignature among them. verifyDetached reports it as
// "untrusted signer: " followed by this text.
std::string signerRuleFailure(X509* cert);

// A read-only source BIO over the first `length` bytes of the file at `path`; a file shorter
// than that fails the read. Null with an errno value in `error` when the file cannot be
// opened. Free with BIO_free.
BIO* openFileRegion(const std::string& path, std::uint64_t length, int& error);

// The same over the first `length` bytes of the open file `fd`, read with pread in large
// blocks (the file position is left alone, the descriptor is neither written nor closed).
// `fd` must stay open until the BIO is freed. Null when out of memory.
BIO* openDescriptorRegion(int fd, std::uint64_t length);

// True when a region BIO met a read error or an early end of its file.
bool regionReadFailed(BIO* region);

// The subject of `cert` in the same form as Verification::chainSubjects.
std::string subjectLine(const X509* cert);

}  // namespace cms_signature
