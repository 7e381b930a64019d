/*
 * Adds a CA to OpenSSL's default trust through an environment variable, and asks that default
 * store about a certificate. The two functions share nothing but the environment: each query
 * builds a new store, so it sees the variable as it stands then.
 */
#include "support/system_trust.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>

namespace test_support {

void trustThroughEnvironment(const SystemTrustRow& row, const std::string& caPem, const TempDir& store,
                             ScopedEnv& environment) {
  std::string value = caPem;
  if (row.directory) {
    BIO* in = BIO_new_file(caPem.c_str(), "r");
    X509* certificate = in ? PEM_read_bio_X509(in, nullptr, nullptr, nullptr) : nullptr;
    char name[16] = "unreadable";
    // OpenSSL finds a CA in a directory by its subject hash in eight hex digits plus a counter:
    // 0x1a2b3c becomes "001a2b3c.0".
    if (certificate) std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(certificate));
    X509_free(certificate);
    BIO_free(in);
    // Throws if the name is already there, so a store takes the same CA once.
    std::filesystem::copy_file(caPem, store / name);
    value = store.str();
  }
  environment.set(row.variable, value);
}

bool systemStoreTrusts(const std::string& pemFile) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_set_default_paths(store);
  BIO* in = BIO_new_file(pemFile.c_str(), "r");
  X509* certificate = in ? PEM_read_bio_X509(in, nullptr, nullptr, nullptr) : nullptr;
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  // A certificate that could not be read stops here and gives false. No extra intermediates are
  // passed, so the chain must come from the store.
  const bool trusted = certificate && X509_STORE_CTX_init(context, store, certificate, nullptr) == 1 &&
                       X509_verify_cert(context) == 1;
  X509_STORE_CTX_free(context);
  X509_free(certificate);
  BIO_free(in);
  X509_STORE_free(store);
  return trusted;
}

}  // namespace test_support
