// The QtNetwork transport against the development server: headers, pinning, result codes,
// stop, stalls and progress. Skipped in a build without Qt, where the transport is absent.
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "build_settings.h"
#include "downloader.h"
#include "platform_http_downloader.h"
#include "support/log_capture.h"
#include "transfer_limits.h"
#include "transport_fixture.h"

namespace transport_test {
namespace {

using test_support::countLogLines;
using test_support::readFile;
using test_support::writeFile;

class PlatformHttpTest : public TransportTest {
 protected:
  struct Outcome {
    bool ok = false;
    int code = 0;
    std::string errorText;
    std::vector<double> progress;
  };

  void SetUp() override {
    TransportTest::SetUp();
#ifndef LUMORA_HAVE_QT_NETWORK
    GTEST_SKIP() << "built without Qt";
#endif
  }

  Outcome fetch(const std::string& url, bool verifyPeer = true, bool fallbackUa = false,
                const std::string& userAgent = "", long long expectedSize = -1) {
    Outcome outcome;
    const long long expected = expectedSize < 0 ? static_cast<long long>(package.size()) : expectedSize;
    Downloader::Request request;
    request.url = url;
    request.filePath = target();
    request.expectedSize = expected;
    request.progress = [&outcome](double p) { outcome.progress.push_back(p); };
    request.verifyPeer = verifyPeer;
    request.userAgent = userAgent;
    request.useFallbackUserAgent = fallbackUa;
    const Downloader::Outcome result = downloader.startDownloadPlatformHttp(request);
    outcome.ok = result.delivered;
    outcome.code = result.resultCode;
    outcome.errorText = result.errorText;
    return outcome;
  }

  bool targetExists() const { return std::filesystem::exists(target()); }

  Downloader downloader;
};

TEST_F(PlatformHttpTest, ExistingFileIsOverwrittenFromTheFirstByte) {
  writeFile(target(), std::string(100000, 'x'));
  const auto outcome = fetch(packageUrl());
  ASSERT_TRUE(outcome.ok) << outcome.errorText;
  EXPECT_EQ(outcome.code, 0);
  EXPECT_EQ(fileMd5(target()), package.md5);
  ASSERT_FALSE(outcome.progress.empty());
  EXPECT_EQ(outcome.progress.back(), 100.0);
  const auto request = server->requests().back();
  EXPECT_EQ(request.range, "");
  EXPECT_EQ(request.accept, "application/octet-stream, */*");
  EXPECT_EQ(request.userAgent, build_settings::get(build_settings::Setting::UserAgent));
  EXPECT_EQ(countLogLines("NSURLSession existing local file size: 100000"), 1);
}

TEST_F(PlatformHttpTest, UserAgentByRung) {
  const std::string browser =
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/120.0.0.0 Safari/537.36";
  ASSERT_TRUE(fetch(packageUrl(), true, false, "ConfiguredAgent/2").ok);
  EXPECT_EQ(server->requests().back().userAgent, "ConfiguredAgent/2");
  ASSERT_TRUE(fetch(packageUrl(), true, true, "ConfiguredAgent/2").ok);
  EXPECT_EQ(server->requests().back().userAgent, browser);
}

TEST_F(PlatformHttpTest, HttpErrorIsTheResultCode) {
  server->setFault("/packages/", "status:404");
  const auto outcome = fetch(packageUrl());
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.code, 404);
  EXPECT_EQ(outcome.errorText.rfind("HTTP Error: 404 | ", 0), 0u) << outcome.errorText;
  EXPECT_FALSE(targetExists());
}

TEST_F(PlatformHttpTest, UnrelatedCaIsUntrustedUnlessVerificationIsOff) {
  test_support::TestServer other(root.path(), test_support::ServerCertificate::UnrelatedCa);
  const std::string url = other.url("/packages/LumoraInstaller.deb");
  const auto verified = fetch(url);
  EXPECT_EQ(verified.code, platform_http_downloader::kResultUntrustedCertificate);
  EXPECT_NE(verified.errorText.find("server certificate not trusted by pinned CA"), std::string::npos);
  EXPECT_FALSE(targetExists());
  const auto unverified = fetch(url, false);
  ASSERT_TRUE(unverified.ok) << unverified.errorText;
  EXPECT_EQ(fileMd5(target()), package.md5);
}

TEST_F(PlatformHttpTest, RedirectsAreFollowed) {
  server->setFault("/packages/", "redirect:6");
  const auto outcome = fetch(packageUrl());
  EXPECT_TRUE(outcome.ok) << outcome.code << " " << outcome.errorText;
}

TEST_F(PlatformHttpTest, BodyWithoutLengthAndNoExpectedSizeReportsNoProgress) {
  server->setFault("/packages/", "chunked");
  const auto outcome = fetch(packageUrl(), true, false, "", 0);
  ASSERT_TRUE(outcome.ok) << outcome.errorText;
  EXPECT_EQ(fileMd5(target()), package.md5);
  EXPECT_TRUE(outcome.progress.empty());
}

TEST_F(PlatformHttpTest, ForgedRecordIsAnUnclassifiedFailure) {
  server->setFault("/packages/", "badrecord:8192");
  const auto outcome = fetch(packageUrl());
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.code, -1) << outcome.errorText;
  EXPECT_NE(outcome.errorText.find("bad record"), std::string::npos) << outcome.errorText;
  EXPECT_FALSE(targetExists());
}

TEST_F(PlatformHttpTest, StallEndsWithTimeoutAndNoFile) {
  server->setFault("/packages/", "stall:8192");
  const auto outcome = fetch(packageUrl());
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.code, -1001);
  EXPECT_NE(outcome.errorText.find("timed out"), std::string::npos) << outcome.errorText;
  EXPECT_FALSE(targetExists());
}

TEST_F(PlatformHttpTest, StopFromAnotherThreadCancels) {
  transfer_limits::setStallTimeoutForTesting(std::chrono::seconds(30));  // only the stop may end it
  server->setFault("/packages/", "stall:8192");
  std::thread stopper([this] {
    while (server->requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    downloader.stopDownload();
  });
  const auto outcome = fetch(packageUrl());
  stopper.join();
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.code, platform_http_downloader::kResultCancelled);
  EXPECT_EQ(outcome.errorText.rfind("download cancelled", 0), 0u) << outcome.errorText;
  EXPECT_FALSE(targetExists());
}

TEST_F(PlatformHttpTest, ConnectionFailuresMapToUrlSessionCodes) {
  struct Case {
    const char* name;
    std::string url;
    int code;
  };
  const std::vector<Case> cases = {
      {"refused", "https://127.0.0.1:" + std::to_string(closedPort()) + "/x.deb", -1004},
      {"unresolvable", "https://nothing.invalid/x.deb", -1003},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = fetch(c.url);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.code, c.code) << outcome.errorText;
    EXPECT_FALSE(outcome.errorText.empty());
  }
}

TEST_F(PlatformHttpTest, LinkOrFifoAtTheNameIsReplacedNotFollowed) {
  const auto victim = downloads / "victim";
  writeFile(victim, "not the package");
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "fifo" : "link");
    std::filesystem::remove(target());
    if (fifo) {
      ASSERT_EQ(0, mkfifo(target().c_str(), 0666));
    } else {
      std::filesystem::create_symlink(victim, target());
    }
    const auto outcome = fetch(packageUrl());
    ASSERT_TRUE(outcome.ok) << outcome.errorText;
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(target())));
    EXPECT_EQ(fileMd5(target()), package.md5);
    EXPECT_EQ(readFile(victim), "not the package");
  }
}

TEST_F(PlatformHttpTest, TextsThatAreNotWebUrlsTouchNothing) {
  struct Case {
    const char* url;
    int code;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"", -1, "URL is empty"},
      {"not a url", platform_http_downloader::kResultInvalidUrl, "invalid URL"},
      {"file:///etc/hostname", -1002, "unsupported URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    writeFile(target(), "kept");
    const auto outcome = fetch(c.url);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.errorText, c.text);
    EXPECT_EQ(readFile(target()), "kept");
  }
}

TEST_F(PlatformHttpTest, UnopenableTargetIsMinusThree) {
  const std::string missingDir = (downloads / "missing" / "x.deb").string();
  Downloader::Request request;
  request.url = packageUrl();
  request.filePath = missingDir;
  const Downloader::Outcome result = downloader.startDownloadPlatformHttp(request);
  EXPECT_FALSE(result.delivered);
  EXPECT_EQ(result.resultCode, platform_http_downloader::kResultOpenFailed);
  EXPECT_EQ(result.errorText, "Failed to open file for writing: " + missingDir);
}

}  // namespace
}  // namespace transport_test
