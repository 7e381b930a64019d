// A CA outside the pinned bundle that OpenSSL's default store trusts, added the way an
// administrator (or anyone who sets the variable) would: a file named in SSL_CERT_FILE, or a
// hashed directory (as c_rehash makes) named in SSL_CERT_DIR. For tests that show the pinned
// bundle stays the only trust of every HTTPS client.
#pragma once

#include <ostream>
#include <string>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace test_support {

struct SystemTrustRow {
  const char* name;
  const char* variable;  // SSL_CERT_FILE or SSL_CERT_DIR
  bool directory;
};
inline void PrintTo(const SystemTrustRow& row, std::ostream* out) { *out << row.name; }

// Both ways in, as rows of a table.
inline constexpr SystemTrustRow kSystemTrustRows[] = {{"CertFile", "SSL_CERT_FILE", false},
                                                      {"CertDir", "SSL_CERT_DIR", true}};

// Sets the row's variable in `environment` so that the default store trusts the CA in the PEM
// file `caPem`; a directory row puts the hashed copy into `store`.
void trustThroughEnvironment(const SystemTrustRow& row, const std::string& caPem, const TempDir& store,
                             ScopedEnv& environment);

// OpenSSL's default store, the one the system's programs use: true when it trusts the
// certificate in `pemFile`.
bool systemStoreTrusts(const std::string& pemFile);

}  // namespace test_support
