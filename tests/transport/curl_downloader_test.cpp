// The libcurl transport against the development server, where it goes beyond what both
// transports promise (transport_contract_test.cpp): resume rules, partial files kept for a
// resume, a range answered with an error, TLS 1.2 and DNS over HTTPS.
#include <curl/curl.h>

#include "net/downloader.h"
#include "support/log_capture.h"
#include "transport_fixture.h"

namespace transport_test {
namespace {

using Policy = Downloader::ExistingFilePolicy;
using test_support::countLogLines;
using test_support::writeFile;

class CurlDownloaderTest : public TransportTest {
 protected:
  FetchOutcome fetch(const std::string& url, Policy policy = Policy::Resume, long long expectedSize = -1,
                     bool tls12Only = false, bool dnsFallback = true) {
    auto request = packageRequest(url);
    if (expectedSize >= 0) request.expectedSize = expectedSize;
    request.policy = policy;
    request.tls12Only = tls12Only;
    request.dnsFallback = dnsFallback;
    return fetchCurl(downloader, request);
  }

  bool targetExists() const { return std::filesystem::exists(target()); }

  Downloader downloader;
};

TEST_F(CurlDownloaderTest, PartialFileIsResumedOrRestartedByPolicy) {
  const std::size_t partial = 64 * 1024;
  for (const Policy policy : {Policy::Resume, Policy::Restart}) {
    SCOPED_TRACE(policy == Policy::Resume ? "resume" : "restart");
    writeFile(target(), package.bytes.substr(0, partial));
    const std::size_t before = server->requests().size();
    const auto outcome = fetch(packageUrl(), policy);
    ASSERT_TRUE(outcome.ok) << outcome.errorText;
    EXPECT_EQ(fileMd5(target()), package.md5);
    const auto request = server->requests().at(before);
    EXPECT_EQ(request.range, policy == Policy::Resume ? "bytes=" + std::to_string(partial) + "-" : "");
    // A resumed transfer announces only the rest, which says nothing about the whole.
    EXPECT_EQ(outcome.progress.empty(), policy == Policy::Resume);
  }
  EXPECT_EQ(countLogLines("Existing file size for resume: 65536"), 2);
}

TEST_F(CurlDownloaderTest, PartialFileIsKeptOnlyWhenAResumeCanUseIt) {
  struct Case {
    const char* fault;
    Policy policy;
    long long expectedSize;  // -1: the package's
    int code;
    bool kept;
  };
  const long long whole = static_cast<long long>(package.size());
  const std::vector<Case> cases = {
      {"reset:8192", Policy::Resume, -1, CURLE_RECV_ERROR, true},
      {"close:8192", Policy::Resume, -1, CURLE_PARTIAL_FILE, true},
      {"close:8192", Policy::Resume, 0, CURLE_PARTIAL_FILE, true},  // no size to compare with
      {"reset:8192", Policy::Restart, -1, CURLE_RECV_ERROR, false},
      // As many bytes as expected, yet the transfer failed: nothing left to resume.
      {"reset:4096", Policy::Resume, 4096, CURLE_RECV_ERROR, false},
      // More than expected: the transfer ends at the expected size, and nothing is kept.
      {"reset:8192", Policy::Resume, 4096, CURLE_FILESIZE_EXCEEDED, false},
      // A failure outside the resumable ones.
      {"redirect:5", Policy::Resume, -1, CURLE_TOO_MANY_REDIRECTS, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fault) + (c.policy == Policy::Resume ? " resume " : " restart ") +
                 std::to_string(c.expectedSize));
    std::filesystem::remove(target());
    server->setFault("/packages/", c.fault);
    const auto outcome = fetch(packageUrl(), c.policy, c.expectedSize);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(std::filesystem::exists(target()), c.kept);
    if (c.kept) {
      EXPECT_EQ(fileMd5(target()), md5Of(package.bytes.substr(0, 8192)));
    }
  }
  EXPECT_EQ(countLogLines("Preserving partial download for retry: curl=56, size=8192, expected=" +
                          std::to_string(whole)),
            1);
  EXPECT_EQ(countLogLines("Preserving partial download for retry: curl=18, size=8192, expected=0"), 1);
}

TEST_F(CurlDownloaderTest, ErrorStatusToARangeRequestIsARangeFailure) {
  // libcurl checks the range before the status: a resumed request answered with 500 ends as
  // "range not delivered", and the partial file goes as well.
  server->setFault("/packages/", "status:500");
  writeFile(target(), package.bytes.substr(0, 100));
  const auto outcome = fetch(packageUrl(), Policy::Resume);
  EXPECT_EQ(outcome.code, CURLE_RANGE_ERROR);
  EXPECT_NE(outcome.errorText.find("HTTP Status: 500,Network Error: "), std::string::npos) << outcome.errorText;
  EXPECT_FALSE(targetExists());
}

TEST_F(CurlDownloaderTest, UnresolvableNameIsRetriedThroughDoh) {
  const std::string url = server.urlWithHost("pkg.lumora.test", "/packages/LumoraInstaller.deb");
  const auto withFallback = fetch(url, Policy::Restart);
  ASSERT_TRUE(withFallback.ok) << withFallback.errorText;
  EXPECT_EQ(withFallback.dnsResult, 1);
  EXPECT_EQ(fileMd5(target()), package.md5);
  EXPECT_EQ(countLogLines("startDownload DNS resolve failed (curl=6), retrying via DoH"), 1);

  const auto without = fetch(url, Policy::Restart, -1, false, false);
  EXPECT_EQ(without.code, CURLE_COULDNT_RESOLVE_HOST);
  EXPECT_EQ(without.dnsResult, 0);
  EXPECT_FALSE(targetExists());
}

TEST_F(CurlDownloaderTest, Tls12OnlyOffersNothingNewer) {
  ASSERT_TRUE(fetch(packageUrl(), Policy::Restart, -1, true).ok);
  EXPECT_EQ(server->requests().back().tlsVersion, "TLSv1.2");
  test_support::TestServer tls12(root.path(), test_support::ServerCertificate::Development, true);
  const auto outcome = fetch(tls12.url("/packages/LumoraInstaller.deb"), Policy::Restart);
  ASSERT_TRUE(outcome.ok) << outcome.errorText;
  EXPECT_EQ(tls12->requests().back().tlsVersion, "TLSv1.2");
}

}  // namespace
}  // namespace transport_test
