// The libcurl transport against the development server: resume rules, partial files, 416,
// HTTP errors, stop, the pinned CA, TLS 1.2, DNS over HTTPS and progress.
#include <curl/curl.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "build_settings.h"
#include "downloader.h"
#include "md5.h"
#include "support/log_capture.h"
#include "support/settings_override.h"
#include "transfer_limits.h"
#include "transport_fixture.h"
#include "utils/file_helper.h"

namespace transport_test {
namespace {

using Policy = Downloader::ExistingFilePolicy;
using test_support::countLogLines;
using test_support::readFile;
using test_support::writeFile;

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class CurlDownloaderTest : public TransportTest {
 protected:
  struct Outcome {
    bool ok = false;
    int code = 0;
    std::string errorText;
    int dnsResult = -1;
    std::vector<double> progress;
  };

  Outcome fetch(const std::string& url, Policy policy = Policy::Resume, long long expectedSize = -1,
                bool verifyPeer = true, bool tls12Only = false, bool dnsFallback = true,
                const std::string& userAgent = "") {
    Outcome outcome;
    const long long expected = expectedSize < 0 ? static_cast<long long>(package.size()) : expectedSize;
    Downloader::Request request;
    request.url = url;
    request.filePath = target();
    request.expectedSize = expected;
    request.progress = [&outcome](double p) { outcome.progress.push_back(p); };
    request.verifyPeer = verifyPeer;
    request.userAgent = userAgent;
    request.policy = policy;
    request.tls12Only = tls12Only;
    request.dnsFallback = dnsFallback;
    const Downloader::Outcome result = downloader.startDownload(request);
    outcome.ok = result.delivered;
    outcome.code = result.resultCode;
    outcome.errorText = result.errorText;
    outcome.dnsResult = result.dnsFallbackResult;
    return outcome;
  }

  bool targetExists() const { return std::filesystem::exists(target()); }
  std::string targetBytes() const { return readFile(target()); }

  Downloader downloader;
};

TEST_F(CurlDownloaderTest, CompleteDownloadReportsProgressToHundred) {
  const auto outcome = fetch(packageUrl());
  ASSERT_TRUE(outcome.ok) << outcome.errorText;
  EXPECT_EQ(outcome.code, 0);
  EXPECT_EQ(fileMd5(target()), package.md5);
  ASSERT_FALSE(outcome.progress.empty());
  EXPECT_EQ(outcome.progress.back(), 100.0);
  for (std::size_t i = 1; i < outcome.progress.size(); ++i) EXPECT_LE(outcome.progress[i - 1], outcome.progress[i]);
  // The pinned bundle answered the handshake; TLS 1.3 was free to be chosen.
  const auto requests = server->requestsTo("/packages/LumoraInstaller.deb");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].tlsVersion, "TLSv1.3");
  EXPECT_EQ(requests[0].range, "");
  EXPECT_EQ(requests[0].userAgent, build_settings::get(build_settings::Setting::UserAgent));
}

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

// A link or FIFO at the package name is replaced by a new file: never followed, never resumed
// from, never waited on.
TEST_F(CurlDownloaderTest, LinkOrFifoAtTheNameIsReplacedNotFollowed) {
  const auto victim = downloads / "victim";
  writeFile(victim, "not the package");
  for (const bool fifo : {false, true}) {
    for (const Policy policy : {Policy::Resume, Policy::Restart}) {
      SCOPED_TRACE(std::string(fifo ? "fifo " : "link ") + (policy == Policy::Resume ? "resume" : "restart"));
      std::filesystem::remove(target());
      if (fifo) {
        ASSERT_EQ(0, mkfifo(target().c_str(), 0666));
      } else {
        std::filesystem::create_symlink(victim, target());
      }
      const std::size_t before = server->requests().size();
      const auto outcome = fetch(packageUrl(), policy);
      ASSERT_TRUE(outcome.ok) << outcome.errorText;
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(target())));
      EXPECT_EQ(fileMd5(target()), package.md5);
      EXPECT_EQ(server->requests().at(before).range, "");
      EXPECT_EQ(readFile(victim), "not the package");
    }
  }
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
      {"reset:8192", Policy::Resume, 4096, CURLE_RECV_ERROR, false},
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

// libcurl measures speed over a window of several seconds, so a stall after data costs some
// seconds even with the stall limit shortened: this is the one test that waits for it.
TEST_F(CurlDownloaderTest, StallAfterDataIsATimeoutThatKeepsThePartialFile) {
  server->setFault("/packages/", "stall:8192");
  const auto outcome = fetch(packageUrl(), Policy::Resume);
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(file_helper::getFileSize(target()), 8192u);
  EXPECT_EQ(countLogLines("Preserving partial download for retry: curl=28, size=8192, expected=" +
                          std::to_string(package.size())),
            1);
  // libcurl's informational text, the detail line, then the failure words with no separator.
  EXPECT_NE(outcome.errorText.find("Operation too slow"), std::string::npos) << outcome.errorText;
  EXPECT_TRUE(endsWith(outcome.errorText, std::string("}HTTP Status: 200,Network Error: ") +
                                              curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)))
      << outcome.errorText;
  EXPECT_EQ(countLogLines("startDownload failed: curl=28, curl_detail{"), 1);
}

TEST_F(CurlDownloaderTest, StopFromAnotherThreadEndsTheTransfer) {
  transfer_limits::setStallTimeoutForTesting(std::chrono::seconds(30));
  server->setFault("/packages/", "stall:8192");
  std::thread stopper([this] {
    while (server->requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    downloader.stopDownload();
  });
  const auto outcome = fetch(packageUrl(), Policy::Resume);
  stopper.join();
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.code, 42);
  EXPECT_TRUE(endsWith(outcome.errorText, "download cancelled")) << outcome.errorText;
  EXPECT_FALSE(targetExists());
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

TEST_F(CurlDownloaderTest, RedirectsUpToFourAreFollowed) {
  server->setFault("/packages/", "redirect:4");
  EXPECT_TRUE(fetch(packageUrl()).ok);
  server->setFault("/packages/", "redirect:5");
  EXPECT_EQ(fetch(packageUrl()).code, CURLE_TOO_MANY_REDIRECTS);
}

TEST_F(CurlDownloaderTest, UserAgentFromTheConfigurationWins) {
  ASSERT_TRUE(fetch(packageUrl(), Policy::Restart, -1, true, false, true, "ConfiguredAgent/2").ok);
  EXPECT_EQ(server->requests().back().userAgent, "ConfiguredAgent/2");
}

TEST_F(CurlDownloaderTest, ChunkedBodyWithoutLengthReportsNoProgress) {
  server->setFault("/packages/", "chunked");
  const auto outcome = fetch(packageUrl(), Policy::Restart, 0);
  ASSERT_TRUE(outcome.ok) << outcome.errorText;
  EXPECT_EQ(fileMd5(target()), package.md5);
  EXPECT_TRUE(outcome.progress.empty());
}

TEST_F(CurlDownloaderTest, SetupFailuresEndBeforeATransfer) {
  Outcome outcome = fetch("");
  EXPECT_EQ(outcome.code, -1);
  EXPECT_EQ(outcome.errorText, "URL is empty");
  const std::string missingDir = (downloads / "missing" / "x.deb").string();
  Downloader::Request request;
  request.url = packageUrl();
  request.filePath = missingDir;
  request.policy = Policy::Restart;
  request.dnsFallback = false;
  const Downloader::Outcome result = downloader.startDownload(request);
  EXPECT_FALSE(result.delivered);
  EXPECT_EQ(result.resultCode, -1);
  EXPECT_EQ(result.errorText, "Failed to open file for writing: " + missingDir);
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(CurlDownloaderTest, OtherSchemesAreRefused) {
  writeFile(downloads / "secret.txt", "local");
  const auto outcome = fetch("file://" + (downloads / "secret.txt").string(), Policy::Restart);
  EXPECT_EQ(outcome.code, CURLE_UNSUPPORTED_PROTOCOL);
  EXPECT_FALSE(targetExists());
}

TEST_F(CurlDownloaderTest, UnresolvableNameIsRetriedThroughDoh) {
  const std::string url = server.urlWithHost("pkg.lumora.test", "/packages/LumoraInstaller.deb");
  const auto withFallback = fetch(url, Policy::Restart);
  ASSERT_TRUE(withFallback.ok) << withFallback.errorText;
  EXPECT_EQ(withFallback.dnsResult, 1);
  EXPECT_EQ(fileMd5(target()), package.md5);
  EXPECT_EQ(countLogLines("startDownload DNS resolve failed (curl=6), retrying via DoH"), 1);

  const auto without = fetch(url, Policy::Restart, -1, true, false, false);
  EXPECT_EQ(without.code, CURLE_COULDNT_RESOLVE_HOST);
  EXPECT_EQ(without.dnsResult, 0);
  EXPECT_FALSE(targetExists());
}

class CurlTlsTest : public CurlDownloaderTest {};

TEST_F(CurlTlsTest, UnrelatedCaFailsVerificationUnlessVerificationIsOff) {
  test_support::TestServer other(root.path(), test_support::ServerCertificate::UnrelatedCa);
  const std::string url = other.url("/packages/LumoraInstaller.deb");
  const auto verified = fetch(url, Policy::Restart);
  EXPECT_EQ(verified.code, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_FALSE(targetExists());
  const auto unverified = fetch(url, Policy::Restart, -1, false);
  EXPECT_TRUE(unverified.ok) << unverified.errorText;
  EXPECT_EQ(fileMd5(target()), package.md5);
}

TEST_F(CurlTlsTest, Tls12OnlyOffersNothingNewer) {
  ASSERT_TRUE(fetch(packageUrl(), Policy::Restart, -1, true, true).ok);
  EXPECT_EQ(server->requests().back().tlsVersion, "TLSv1.2");
  test_support::TestServer tls12(root.path(), test_support::ServerCertificate::Development, true);
  const auto outcome = fetch(tls12.url("/packages/LumoraInstaller.deb"), Policy::Restart);
  ASSERT_TRUE(outcome.ok) << outcome.errorText;
  EXPECT_EQ(tls12->requests().back().tlsVersion, "TLSv1.2");
}

TEST_F(CurlTlsTest, BundleWhoseCertificatesAreAlreadyInTheStoreStillWorks) {
  const std::string ca = readFile(test_support::pkiFile("tls-ca.pem"));
  test_settings::set(build_settings::Setting::TlsCaBundle, ca + ca);
  const auto outcome = fetch(packageUrl(), Policy::Restart);
  EXPECT_TRUE(outcome.ok) << outcome.errorText;
}

TEST_F(CurlTlsTest, BundleWithoutCertificatesFailsTheHandshake) {
  test_settings::set(build_settings::Setting::TlsCaBundle, "no certificates here\n");
  const auto outcome = fetch(packageUrl(), Policy::Restart);
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.code, CURLE_ABORTED_BY_CALLBACK);
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(CurlTlsTest, ForgedRecordIsAReceiveErrorNamingTheBadRecord) {
  server->setFault("/packages/", "badrecord:8192");
  const auto outcome = fetch(packageUrl(), Policy::Resume);
  EXPECT_EQ(outcome.code, CURLE_RECV_ERROR);
  EXPECT_NE(outcome.errorText.find("bad record"), std::string::npos) << outcome.errorText;
  EXPECT_EQ(file_helper::getFileSize(target()), 8192u);  // resumable
}

}  // namespace
}  // namespace transport_test
