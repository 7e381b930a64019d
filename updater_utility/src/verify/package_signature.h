// package_signature: the package check done in process. It proves that a Debian package
// carries a valid _signature.p7s member from a code-signing certificate that chains to the
// package-signing anchors, with the same archive and signer rules, the same statuses, reasons
// and subject lines as the package check routine (package_check.sh), which the root program
// runs on its own staged copy.
//
// It reads the signed part of the file in place through one read-only descriptor: no copy,
// no pipe, and the file is never opened for writing, so any number of checks may read one
// file at once. Every function blocks while it reads and is thread-safe.
#pragma once

#include <string>
#include <vector>

namespace package_signature {

// The routine's exit statuses.
enum class Status : int {
  Valid = 0,
  Invalid = 1,           // the signature does not match, or the signer is not trusted to sign
  NotSignedPackage = 2,  // no signature, a damaged archive, data after the signature
  Unchecked = 3,         // the check itself could not be carried out
};

struct Verdict {
  Status status = Status::Unchecked;
  std::string reason;                 // one line in the routine's words; empty when valid
  std::vector<std::string> subjects;  // when valid: the signer chain, leaf first, RFC 2253 form
};

// Checks the file at `path` against the CA certificates in `anchorsPem`. The file is opened
// without following a link at its name and without blocking; anything but a regular file is
// not a package.
Verdict check(const std::string& anchorsPem, const std::string& path);

// The same for a file the caller has opened for reading; `fd` is only read with pread.
Verdict checkDescriptor(const std::string& anchorsPem, int fd);

// The chain as the routine prints it: each subject on a line of its own.
std::string subjectLines(const Verdict& verdict);

}  // namespace package_signature
