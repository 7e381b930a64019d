// pinned_trust: the pinned CA bundle, the only trust anchors of the program's own HTTPS
// connections (the configuration request, the telemetry upload and both package transports).
//
// The bundle is decoded and parsed once per process into certificates, which are then offered
// to each OpenSSL context of a libcurl transfer and, through platform/pinned_trust_qt.h, to
// QtNetwork. Nothing else is ever trusted: no system store, no SSL_CERT_FILE or SSL_CERT_DIR.
// A bundle that does not parse as a whole, or holds no certificate, has no anchors, and every
// verified connection is refused. Everything here is thread-safe and never throws.
#pragma once

#include <curl/curl.h>
#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace update_static {
// The pinned CA bundle (PEM), decoded once per process. Thread-safe.
const std::string& get_ca_cert();
}  // namespace update_static

namespace pinned_trust {

// The certificates of one PEM bundle, in the bundle's order: the one reader of anchor bundles,
// also for the package-signing anchors (cms_signature). Read-only once made, so one object may
// serve several threads.
class Anchors {
 public:
  // Other PEM blocks (keys, revocation lists, unknown kinds) and text between blocks are passed
  // over; a damaged certificate block or a block without its end line leaves no anchors at all.
  explicit Anchors(const std::string& pem);
  ~Anchors();
  Anchors(const Anchors&) = delete;
  Anchors& operator=(const Anchors&) = delete;

  bool empty() const { return certificates_.empty(); }
  std::size_t size() const { return certificates_.size(); }

  // Adds every anchor to `store`. A certificate the store holds already counts as added (libcurl
  // may hand over a store it filled for an earlier context). False when there is no anchor or
  // one could not be added. Leaves OpenSSL's error queue empty.
  bool addTo(X509_STORE* store) const;

  // The anchors in DER form, for HTTP stacks that take their certificates as bytes.
  const std::vector<std::string>& der() const { return der_; }

 private:
  std::vector<X509*> certificates_;
  std::vector<std::string> der_;
};

// The anchors of update_static::get_ca_cert(). Parsed on first use; a test that replaces the
// bundle gets the new one parsed on the next call, while earlier holders keep theirs.
std::shared_ptr<const Anchors> pinned();

// Makes a libcurl handle verify the peer and its host name against the pinned anchors alone:
// no CA file or directory, the anchors installed into each new TLS context. Without anchors
// the handshake ends with `refusal` before anything is sent.
void requirePinnedPeer(CURL* curl, CURLcode refusal);

}  // namespace pinned_trust
