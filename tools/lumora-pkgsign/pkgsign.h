// lumora-pkgsign: signs Debian packages for the downloader and verifies them.
//
// A signed package is the .deb with one more ar member at the end, "_signature.p7s": a DER
// CMS detached signature over every byte of the file before that member's 60-byte header.
// dpkg ignores the member, so a signed package installs like the unsigned one.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace pkgsign {

struct SignRequest {
  std::string certPath;   // signer certificate, PEM
  std::string keyPath;    // its private key, PEM, unencrypted
  std::string chainPath;  // optional intermediate certificates, PEM
  std::string input;
  std::string output;     // written through a temporary file in the same directory
  bool replace = false;   // sign an already signed package again instead of refusing
};

// Signs in process with OpenSSL (SHA-256). False with a one-line `error`. Blocking.
bool sign(const SignRequest& request, std::string& error);

enum class Verdict : int { Valid = 0, Invalid = 1, Error = 2 };

struct VerifyReport {
  Verdict verdict = Verdict::Error;
  // For Invalid: "no signature", "bad signature: ...", "untrusted signer: ..." or
  // "not a Debian package: ..."; for Error: what could not be read.
  std::string reason;
  std::vector<std::string> subjects;  // signer chain, leaf first, RFC 2253 form
};

// Verifies `path` against the CA certificates in the PEM file `anchorsPath`. Blocking.
VerifyReport verify(const std::string& anchorsPath, const std::string& path);

// The whole program; returns its exit status (0 success, 1 invalid signature or refused
// input, 2 usage or I/O error).
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace pkgsign
