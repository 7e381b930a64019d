#include "net/pinned_trust.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <mutex>
#include <utility>

#include "build_settings.h"

namespace update_static {

const std::string& get_ca_cert() { return build_settings::lasting(build_settings::Setting::TlsCaBundle); }

}  // namespace update_static

namespace pinned_trust {
namespace {

// The bundle holds no secrets: nothing may ever stop to ask for a pass phrase.
int refusePassphrase(char* /*buffer*/, int /*size*/, int /*writing*/, void* /*userdata*/) { return -1; }

bool isAlreadyInStore(unsigned long error) {
  return ERR_GET_LIB(error) == ERR_LIB_X509 && ERR_GET_REASON(error) == X509_R_CERT_ALREADY_IN_HASH_TABLE;
}

std::string toDer(X509* certificate) {
  const int length = i2d_X509(certificate, nullptr);
  if (length <= 0) return {};
  std::string der(static_cast<std::size_t>(length), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  return i2d_X509(certificate, &out) == length ? der : std::string();
}

// libcurl's SSL-context callback; the refusal code travels in the user data.
CURLcode installAnchors(CURL* /*curl*/, void* sslctx, void* refusal) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  if (pinned()->addTo(store)) return CURLE_OK;
  return static_cast<CURLcode>(reinterpret_cast<std::intptr_t>(refusal));
}

}  // namespace

Anchors::Anchors(const std::string& pem) {
  ERR_clear_error();
  // Read up to the first NUL, as every user of the bundle always has.
  BIO* bio = BIO_new_mem_buf(pem.c_str(), -1);
  STACK_OF(X509_INFO)* items =
      bio != nullptr ? PEM_X509_INFO_read_bio(bio, nullptr, refusePassphrase, nullptr) : nullptr;
  for (int i = 0; items != nullptr && i < sk_X509_INFO_num(items); ++i) {
    X509* certificate = sk_X509_INFO_value(items, i)->x509;
    if (certificate == nullptr) continue;
    std::string der = toDer(certificate);
    if (der.empty() || X509_up_ref(certificate) != 1) {
      // A certificate that cannot be carried to every user is trusted by none.
      for (X509* kept : certificates_) X509_free(kept);
      certificates_.clear();
      der_.clear();
      break;
    }
    certificates_.push_back(certificate);
    der_.push_back(std::move(der));
  }
  if (items != nullptr) sk_X509_INFO_pop_free(items, X509_INFO_free);
  BIO_free(bio);
  ERR_clear_error();
}

Anchors::~Anchors() {
  for (X509* certificate : certificates_) X509_free(certificate);
}

bool Anchors::addTo(X509_STORE* store) const {
  bool added = store != nullptr && !certificates_.empty();
  ERR_clear_error();
  for (std::size_t i = 0; added && i < certificates_.size(); ++i) {
    if (X509_STORE_add_cert(store, certificates_[i]) == 1) continue;
    added = isAlreadyInStore(ERR_peek_last_error());
    ERR_clear_error();
  }
  ERR_clear_error();
  return added;
}

std::shared_ptr<const Anchors> pinned() {
  struct Parsed {
    const std::string* source = nullptr;
    std::shared_ptr<const Anchors> anchors;
  };
  static std::mutex mutex;
  // Never destroyed: a transfer on another thread may still be starting while the process exits.
  static auto* const parsed = new Parsed;
  const std::string& bundle = update_static::get_ca_cert();
  std::lock_guard<std::mutex> lock(mutex);
  // The settings hand out one lasting string per value, so a new address means a new bundle.
  if (parsed->source != &bundle || !parsed->anchors) {
    parsed->anchors = std::make_shared<const Anchors>(bundle);
    parsed->source = &bundle;
  }
  return parsed->anchors;
}

void requirePinnedPeer(CURL* curl, CURLcode refusal) {
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, installAnchors);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, reinterpret_cast<void*>(static_cast<std::intptr_t>(refusal)));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // No CA file or directory, libcurl's built-in ones included: the anchors that installAnchors
  // puts into the context are the only ones.
  curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
}

}  // namespace pinned_trust
