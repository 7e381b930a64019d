// request::requestUrl and request::requestMultipart against the demo server.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include "request.h"
#include "support/dev_server_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using test_support::countLogLines;

request::UrlRequestOptions configOptions() {
  request::UrlRequestOptions options;
  options.acceptJson = true;
  options.acceptEncoding = true;
  options.httpStatusAsError = true;
  options.reportSetupErrors = true;
  options.logFailure = true;
  options.userAgent = "LumoraTest/1.0";
  return options;
}

using test_support::closedPort;

class RequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::startTestLog(home);
    test_support::writeFile(root / "config.json", R"({"version":"9.9.9"})");
    server.useForSettings();
  }

  test_support::TempDir home;
  test_support::TempDir root;
  test_support::TestServer server{root.path()};
};

TEST_F(RequestTest, SuccessReturnsBodyAndSendsTheHeadersAsked) {
  int errorCode = -1;
  const std::string body = request::requestUrl(server.url("/api/config/primary"), R"({"a":1})", errorCode,
                                               configOptions());
  EXPECT_EQ(body, R"({"version":"9.9.9"})");
  EXPECT_EQ(errorCode, 0);
  const auto seen = server->requestsTo("/api/config/primary");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  EXPECT_EQ(seen[0].contentType, "application/json");
  EXPECT_EQ(seen[0].accept, "application/json");
  EXPECT_EQ(seen[0].userAgent, "LumoraTest/1.0");
}

TEST_F(RequestTest, NotFoundGivesTheStatusAsErrorAndOneFailureLine) {
  int errorCode = -1;
  const std::string url = server.url("/no/such/service");
  EXPECT_EQ(request::requestUrl(url, "{}", errorCode, configOptions()), "");
  EXPECT_EQ(errorCode, 404);
  EXPECT_EQ(countLogLines("requestUrl failed, url=" + url + ", curl=0(No error), http=404, error=, response=not found"), 1);
  EXPECT_EQ(countLogLines("requestUrl failed"), 1);
}

TEST_F(RequestTest, HttpStatusStaysOutOfTheCodeUnlessAsked) {
  auto options = configOptions();
  options.httpStatusAsError = false;
  options.logFailure = false;
  int errorCode = -1;
  EXPECT_EQ(request::requestUrl(server.url("/no/such/service"), "{}", errorCode, options), "");
  EXPECT_EQ(errorCode, 0);
  EXPECT_EQ(countLogLines("requestUrl failed"), 0);
}

TEST_F(RequestTest, NoContentIsAnEmptySuccess) {
  ASSERT_TRUE(server->setFault("/api/config/primary", "status:204"));
  int errorCode = -1;
  EXPECT_EQ(request::requestUrl(server.url("/api/config/primary"), "{}", errorCode, configOptions()), "");
  EXPECT_EQ(errorCode, 0);
  EXPECT_EQ(countLogLines("requestUrl failed"), 0);
}

TEST_F(RequestTest, RedirectIsNotFollowedUnlessAsked) {
  ASSERT_TRUE(server->setFault("/api/config/primary", "status:301"));
  int errorCode = -1;
  EXPECT_EQ(request::requestUrl(server.url("/api/config/primary"), "{}", errorCode, configOptions()), "");
  EXPECT_EQ(errorCode, 301);
  EXPECT_EQ(server->requests().size(), 1u);

  // 308 keeps the method; a 301 would turn the POST into a GET.
  ASSERT_TRUE(server->setFault("/api/config/primary", "status:308"));
  auto follow = configOptions();
  follow.followRedirects = true;
  follow.maxRedirects = 1;
  EXPECT_EQ(request::requestUrl(server.url("/api/config/primary"), "{}", errorCode, follow), R"({"version":"9.9.9"})");
  EXPECT_EQ(errorCode, 0);
}

TEST_F(RequestTest, ReceiveErrorIsRetriedOnceWithTls12Only) {
  ASSERT_TRUE(server->setFault("/api/config/primary", "reset:0"));
  int errorCode = -1;
  EXPECT_EQ(request::requestUrl(server.url("/api/config/primary"), "{}", errorCode, configOptions()), "");
  EXPECT_EQ(errorCode, CURLE_RECV_ERROR);
  const auto seen = server->requestsTo("/api/config/primary");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].tlsVersion, "TLSv1.3");
  EXPECT_EQ(seen[1].tlsVersion, "TLSv1.2");
  EXPECT_EQ(countLogLines("requestUrl receive failed after existing fallbacks; retrying once with TLS 1.2 only"), 1);
  EXPECT_EQ(countLogLines("requestUrl failed, url=" + server.url("/api/config/primary") + ", curl=56("), 1);
  EXPECT_EQ(countLogLines("curl_detail{os_error="), 1);
}

TEST_F(RequestTest, Tls12RetryCanSucceed) {
  ASSERT_TRUE(server->setFault("/api/config/primary", "reset:0", 1));
  int errorCode = -1;
  EXPECT_EQ(request::requestUrl(server.url("/api/config/primary"), "{}", errorCode, configOptions()),
            R"({"version":"9.9.9"})");
  EXPECT_EQ(errorCode, 0);
  EXPECT_EQ(server->requestsTo("/api/config/primary").size(), 2u);
}

TEST_F(RequestTest, RefusedConnectionIsReportedWithDetail) {
  int errorCode = -1;
  const std::string url = "https://127.0.0.1:" + std::to_string(closedPort()) + "/api/config/primary";
  EXPECT_EQ(request::requestUrl(url, "{}", errorCode, configOptions()), "");
  EXPECT_EQ(errorCode, CURLE_COULDNT_CONNECT);
  EXPECT_EQ(countLogLines("curl=7(Couldn't connect to server)"), 1);
  EXPECT_EQ(countLogLines("curl_detail{os_error=111,"), 1);
  EXPECT_EQ(countLogLines("retrying"), 0);
}

TEST_F(RequestTest, EmptyUrlReportsCode3OnlyWhenAsked) {
  int errorCode = -1;
  auto quiet = configOptions();
  quiet.reportSetupErrors = false;
  EXPECT_EQ(request::requestUrl("", "{}", errorCode, quiet), "");
  EXPECT_EQ(errorCode, -1);
  EXPECT_EQ(request::requestUrl("", "{}", errorCode, configOptions()), "");
  EXPECT_EQ(errorCode, CURLE_URL_MALFORMAT);
  EXPECT_EQ(countLogLines("requestUrl url is empty"), 2);
}

TEST_F(RequestTest, ServerOutsideThePinnedBundleIsRefused) {
  test_support::TempDir otherRoot;
  test_support::TestServer other(otherRoot.path(), test_support::ServerCertificate::UnrelatedCa);
  int errorCode = -1;
  EXPECT_EQ(request::requestUrl(other.url("/api/config/primary"), "{}", errorCode, configOptions()), "");
  EXPECT_EQ(errorCode, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_TRUE(other->requests().empty());
  EXPECT_FALSE(request::requestMultipart(other.url("/telemetry/upload"), "{}", ""));
  EXPECT_TRUE(other->telemetryUploads().empty());
}

TEST(CurlDiagnostics, NullHandleGivesNothing) { EXPECT_EQ(curl_diagnostics::collectFailure(nullptr), ""); }

class MultipartTest : public RequestTest {};

TEST_F(MultipartTest, MissingFileSendsTheDataPartAlone) {
  EXPECT_TRUE(request::requestMultipart(server.url("/telemetry/upload"), "{\"k\": 1}", (root / "gone.log").string()));
  const auto uploads = server->telemetryUploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].data, "{\"k\": 1}");
  EXPECT_FALSE(uploads[0].hasFile);
}

TEST_F(MultipartTest, ExistingFileTravelsUnderItsBaseName) {
  test_support::TempDir logs;
  const std::string content("line one\nline two\0binary", 24);
  test_support::writeFile(logs / "run.log", content);
  EXPECT_TRUE(request::requestMultipart(server.url("/telemetry/upload"), "data", (logs / "run.log").string()));
  const auto uploads = server->telemetryUploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_TRUE(uploads[0].hasFile);
  EXPECT_EQ(uploads[0].fileName, "run.log");
  EXPECT_EQ(uploads[0].fileContent, content);
}

TEST_F(MultipartTest, DirectoryIsNotSentAsTheFile) {
  EXPECT_TRUE(request::requestMultipart(server.url("/telemetry/upload"), "data", root.str()));
  const auto uploads = server->telemetryUploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_FALSE(uploads[0].hasFile);
}

TEST_F(MultipartTest, ErrorStatusAndTransferFailureAreFalse) {
  ASSERT_TRUE(server->setFault("/telemetry/upload", "status:500"));
  EXPECT_FALSE(request::requestMultipart(server.url("/telemetry/upload"), "data", ""));
  EXPECT_FALSE(request::requestMultipart("https://127.0.0.1:" + std::to_string(closedPort()) + "/", "data", ""));
  EXPECT_EQ(countLogLines("curl_easy_perform() failed: Couldn't connect to server"), 1);
}

}  // namespace
