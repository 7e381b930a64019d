// package_check: the routine that proves a Debian package carries a valid signature from a
// code-signing certificate chaining to the package-signing anchors (package_check.sh,
// compiled in). It is the root program's check of its own staged copy; the downloader checks
// in process (utils/package_signature.h) by the same rules.
//
// The routine is one POSIX sh text, run as
//     /bin/sh -c TEXT -- SCRATCH ANCHORS_FILE PACKAGE [SIGNATURE_MEMBER]
// where SCRATCH is a folder of the caller's own that nobody else may enter (the root program
// gives its staging folder): the routine keeps its scratch files there and never touches a
// shared temporary directory. SIGNATURE_MEMBER, when given, holds the rest of the package: the
// root program splits its staged copy right before the last member while copying, so that
// openssl reads the signed part in place. It prints the signer chain's subjects (leaf first,
// RFC 2253 form, one per line) and exits 0 only for a valid signature; exit 1 means a bad
// signature or a signer that is not trusted to sign, 2 a file that is not a signed Debian
// package, 3 a check that could not be carried out. It never writes to the package.
// The same text is inlined in the privileged install program; it holds no single quote.
#pragma once

#include <string>

namespace package_check {

// The routine's text, exactly as in package_check.sh.
const std::string& text();

// Runs the routine on `packagePath` (followed by `signatureMemberPath` when that is not empty)
// with `anchorsPem` and the scratch in a new private temporary folder (removed afterwards, with
// whatever a killed routine left in it). Blocks until it has
// ended. True when the routine ran, with its combined output and exit status; false with
// exitCode -1 when it could not be started.
bool run(const std::string& anchorsPem, const std::string& packagePath, std::string& output, int& exitCode,
         const std::string& signatureMemberPath = {});

}  // namespace package_check
