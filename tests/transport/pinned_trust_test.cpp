// pinned_trust: which certificates a bundle yields, that each of them really anchors its
// servers, that QtNetwork gets the same ones, and how the request client ends without any.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <string>

#include "net/pinned_trust.h"
#include "net/request.h"
#include "support/dev_server_fixture.h"
#include "support/pki.h"
#include "support/settings_override.h"
#include "support/temp_dir.h"
#ifdef LUMORA_HAVE_QT_NETWORK
#include "platform/pinned_trust_qt.h"
#endif

namespace {

std::string pki(const std::string& name) { return test_support::readFile(test_support::pkiFile(name)); }

// True when `store` anchors the server certificate in `serverPem`.
bool anchorsServer(X509_STORE* store, const std::string& serverPem) {
  BIO* in = BIO_new_mem_buf(serverPem.data(), static_cast<int>(serverPem.size()));
  X509* certificate = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  const bool trusted = certificate != nullptr && X509_STORE_CTX_init(context, store, certificate, nullptr) == 1 &&
                       X509_verify_cert(context) == 1;
  X509_STORE_CTX_free(context);
  X509_free(certificate);
  BIO_free(in);
  return trusted;
}

struct BundleRow {
  const char* name;
  std::string (*bundle)();
  std::size_t anchors;
  bool anchorsDevelopment;  // server.pem, under tls-ca
  bool anchorsOther;        // other-server.pem, under other-ca
};
void PrintTo(const BundleRow& row, std::ostream* out) { *out << row.name; }

const BundleRow kBundles[] = {
    {"OneCertificate", [] { return pki("tls-ca.pem"); }, 1, true, false},
    {"TwoCertificates", [] { return pki("tls-ca.pem") + pki("other-ca.pem"); }, 2, true, true},
    {"KeyBlockBetweenCertificates",
     [] { return pki("tls-ca.pem") + pki("tls-ca.key") + "some words\n" + pki("other-ca.pem"); }, 2, true, true},
    {"Empty", [] { return std::string(); }, 0, false, false},
    {"Junk", [] { return std::string("no certificates here\n"); }, 0, false, false},
    // A damaged bundle is trusted not at all, rather than in part.
    {"DamagedCertificateBlock", [] { return pki("tls-ca.pem") + test_support::damagedPem(pki("other-ca.pem")); }, 0, false, false},
    {"BlockWithoutItsEndLine",
     [] {
       const std::string other = pki("other-ca.pem");
       return pki("tls-ca.pem") + other.substr(0, other.size() / 2);
     },
     0, false, false},
};

class PinnedTrustBundle : public ::testing::TestWithParam<BundleRow> {};

TEST_P(PinnedTrustBundle, YieldsExactlyItsCertificatesToEveryUser) {
  const BundleRow& row = GetParam();
  test_settings::set(build_settings::Setting::TlsCaBundle, row.bundle());
  const auto anchors = pinned_trust::pinned();
  EXPECT_EQ(anchors->size(), row.anchors);
  ASSERT_EQ(anchors->der().size(), row.anchors);

  X509_STORE* store = X509_STORE_new();
  EXPECT_EQ(anchors->addTo(store), row.anchors > 0);
  // libcurl may hand over a store that already holds them.
  EXPECT_EQ(anchors->addTo(store), row.anchors > 0);
  EXPECT_EQ(anchorsServer(store, pki("server.pem")), row.anchorsDevelopment);
  EXPECT_EQ(anchorsServer(store, pki("other-server.pem")), row.anchorsOther);
  X509_STORE_free(store);

#ifdef LUMORA_HAVE_QT_NETWORK
  const QList<QSslCertificate> qt = pinned_trust::qtCertificates();
  ASSERT_EQ(static_cast<std::size_t>(qt.size()), row.anchors);
  for (qsizetype i = 0; i < qt.size(); ++i) {
    EXPECT_EQ(qt[i].toDer().toStdString(), anchors->der()[static_cast<std::size_t>(i)]) << "anchor " << i;
  }
#endif
}

INSTANTIATE_TEST_SUITE_P(Table, PinnedTrustBundle, ::testing::ValuesIn(kBundles),
                         [](const ::testing::TestParamInfo<BundleRow>& row) { return std::string(row.param.name); });

TEST(PinnedTrust, AReplacedBundleIsParsedAgainWhileEarlierHoldersKeepTheirs) {
  test_settings::set(build_settings::Setting::TlsCaBundle, pki("tls-ca.pem"));
  const auto first = pinned_trust::pinned();
  EXPECT_EQ(pinned_trust::pinned(), first);  // parsed once
  test_settings::set(build_settings::Setting::TlsCaBundle, pki("tls-ca.pem") + pki("other-ca.pem"));
  const auto second = pinned_trust::pinned();
  EXPECT_EQ(second->size(), 2u);
  EXPECT_EQ(first->size(), 1u);
}

// The request client reports a bundle without certificates as libcurl reports an unusable CA
// file; the downloader's code (42) is covered with its own tests.
TEST(PinnedTrust, RequestWithoutAnchorsReportsAnUnusableCaBundle) {
  test_support::TempDir root;
  test_support::TestServer server{root.path()};
  test_settings::set(build_settings::Setting::TlsCaBundle, "");
  request::JsonPost post;
  post.url = server.url("/api/config/primary");
  post.dnsFallback = false;
  const auto answer = request::requestUrl(post);
  EXPECT_EQ(answer.body, "");
  EXPECT_EQ(answer.errorCode, CURLE_SSL_CACERT_BADFILE);
  EXPECT_FALSE(request::requestMultipart(server.url("/telemetry/upload"), "{}", ""));
  EXPECT_TRUE(server->requests().empty());
}

}  // namespace
