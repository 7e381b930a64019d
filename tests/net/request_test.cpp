// request::requestUrl and request::requestMultipart against the demo server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "net/request.h"
#include "support/dev_server_fixture.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/system_trust.h"
#include "support/temp_dir.h"

namespace {

using test_support::countLogLines;

// A configuration request as the program makes it.
request::JsonAnswer post(const std::string& url, const std::string& body = "{}") {
  // Only the URL and the body vary between tests. The fixed user agent is the value the header
  // test later looks for in what the server received.
  request::JsonPost request;
  request.url = url;
  request.body = body;
  request.userAgent = "LumoraTest/1.0";
  return request::requestUrl(request);
}

using test_support::closedPort;

// Gives a test its own directories and its own server, so request counts start from nothing and a
// fault set in one test cannot reach the next.
class RequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::startTestLog(home);
    // The success tests compare the answer's body with this exact text, so a change here has to be
    // repeated there.
    test_support::writeFile(root / "config.json", R"({"version":"9.9.9"})");
    server.useForSettings();
  }

  test_support::TempDir home;
  test_support::TempDir root;
  // Declared after root because its initializer uses root.path(). Members are destroyed in reverse
  // order, so the server goes away before the directory it serves.
  test_support::TestServer server{root.path()};
};

TEST_F(RequestTest, SuccessReturnsBodyAndSendsTheHeadersAsked) {
  const auto answer = post(server.url("/api/config/primary"), R"({"a":1})");
  EXPECT_EQ(answer.body, R"({"version":"9.9.9"})");
  EXPECT_EQ(answer.errorCode, 0);
  const auto seen = server->requestsTo("/api/config/primary");
  // This has to be an ASSERT: with an empty list, seen[0] below would read out of range.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  EXPECT_EQ(seen[0].contentType, "application/json");
  EXPECT_EQ(seen[0].accept, "application/json");
  EXPECT_EQ(seen[0].userAgent, "LumoraTest/1.0");
}

// What an HTTP status does to the result, the error code and the log.
struct StatusRow {
  // Also becomes the test's name in the suite, so it must be unique and hold only characters
  // GoogleTest accepts in a name.
  const char* name;
  const char* status;      // the status the configuration path answers with; empty: 404 from an unknown path
  // The HTTP status itself for a refused answer, 0 for success. Other tests find libcurl codes in
  // the same field, such as 56 for a receive error.
  int errorCode;
  // The text that follows the URL in the log line. The redirect rows stop after the status, which
  // leaves the rest of the line unchecked.
  const char* failureLine; // the one failure line; empty: none
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name in failure messages
// instead of the struct's bytes.
void PrintTo(const StatusRow& row, std::ostream* out) { *out << row.name; }

class RequestStatus : public RequestTest, public ::testing::WithParamInterface<StatusRow> {};

TEST_P(RequestStatus, ComesBackAsAnErrorCode) {
  const StatusRow& row = GetParam();
  std::string url = server.url("/no/such/service");
  // Tests the first character, so "" keeps the unknown path and its 404, while "204" sets the
  // fault "status:204" on the configuration path. The pointer itself must not be null.
  if (*row.status) {
    url = server.url("/api/config/primary");
    ASSERT_TRUE(server->setFault("/api/config/primary", std::string("status:") + row.status));
  }
  const auto answer = post(url);
  EXPECT_EQ(answer.body, "");
  EXPECT_EQ(answer.errorCode, row.errorCode);
  // Counts failure lines of any kind first. The check below then shows that the single line is the
  // one for this URL and status.
  EXPECT_EQ(countLogLines("requestUrl failed"), *row.failureLine ? 1 : 0);
  if (*row.failureLine) {
    EXPECT_EQ(countLogLines("requestUrl failed, url=" + url + row.failureLine), 1);
  }
  // A redirect is not followed.
  EXPECT_EQ(server->requests().size(), 1u);
}

// The 204 row has an empty body with error code 0, so an empty body alone does not mean failure;
// callers have to look at the code.
INSTANTIATE_TEST_SUITE_P(
    Table, RequestStatus,
    ::testing::Values(StatusRow{"NotFound", "", 404, ", curl=0(No error), http=404, error=, response=not found"},
                      StatusRow{"NoContentIsAnEmptySuccess", "204", 0, ""},
                      StatusRow{"RedirectNotFollowed", "301", 301, ", curl=0(No error), http=301, "},
                      StatusRow{"PermanentRedirectNotFollowed", "308", 308, ", curl=0(No error), http=308, "}),
    [](const ::testing::TestParamInfo<StatusRow>& row) { return std::string(row.param.name); });

// The fault is set without a count, so it hits both attempts. The caller gets the receive error
// only after the TLS 1.2 attempt has failed as well.
TEST_F(RequestTest, ReceiveErrorIsRetriedOnceWithTls12Only) {
  ASSERT_TRUE(server->setFault("/api/config/primary", "reset:0"));
  const auto answer = post(server.url("/api/config/primary"));
  EXPECT_EQ(answer.body, "");
  EXPECT_EQ(answer.errorCode, CURLE_RECV_ERROR);
  const auto seen = server->requestsTo("/api/config/primary");
  ASSERT_EQ(seen.size(), 2u);
  // The server saw a request on both connections, so the handshakes had completed and the reset
  // came afterwards. That is why the failure is a receive error and not a connect error.
  EXPECT_EQ(seen[0].tlsVersion, "TLSv1.3");
  EXPECT_EQ(seen[1].tlsVersion, "TLSv1.2");
  EXPECT_EQ(countLogLines("requestUrl receive failed after existing fallbacks; retrying once with TLS 1.2 only"), 1);
  // Two attempts failed, yet only one failure line is expected; the first attempt shows up as the
  // retry line alone.
  EXPECT_EQ(countLogLines("requestUrl failed, url=" + server.url("/api/config/primary") + ", curl=56("), 1);
  EXPECT_EQ(countLogLines("curl_detail{os_error="), 1);
}

// The last argument limits the fault to one request: the first is reset, the second is answered,
// and the caller sees plain success with code 0.
TEST_F(RequestTest, Tls12RetryCanSucceed) {
  ASSERT_TRUE(server->setFault("/api/config/primary", "reset:0", 1));
  const auto answer = post(server.url("/api/config/primary"));
  EXPECT_EQ(answer.body, R"({"version":"9.9.9"})");
  EXPECT_EQ(answer.errorCode, 0);
  EXPECT_EQ(server->requestsTo("/api/config/primary").size(), 2u);
}

TEST_F(RequestTest, RefusedConnectionIsReportedWithDetail) {
  const std::string url = "https://127.0.0.1:" + std::to_string(closedPort()) + "/api/config/primary";
  const auto answer = post(url);
  EXPECT_EQ(answer.body, "");
  EXPECT_EQ(answer.errorCode, CURLE_COULDNT_CONNECT);
  EXPECT_EQ(answer.osError, ECONNREFUSED);
  EXPECT_EQ(countLogLines("curl=7(Couldn't connect to server)"), 1);
  // 111 is ECONNREFUSED on Linux, written as a literal because the log holds the number.
  EXPECT_EQ(countLogLines("curl_detail{os_error=111,"), 1);
  // The TLS 1.2 retry belongs to receive errors; a refused connection never reaches a handshake,
  // so none is expected.
  EXPECT_EQ(countLogLines("retrying"), 0);
}

TEST_F(RequestTest, EmptyUrlReportsCode3) {
  const auto answer = post("");
  EXPECT_EQ(answer.body, "");
  EXPECT_EQ(answer.errorCode, CURLE_URL_MALFORMAT);
  EXPECT_EQ(countLogLines("requestUrl url is empty"), 1);
  EXPECT_TRUE(server->requests().empty());
}

// Verification fails during the handshake, before any HTTP data is sent, so the other server must
// have recorded nothing. The upload is tried as well because it is a separate entry point that
// reports only true or false.
TEST_F(RequestTest, ServerOutsideThePinnedBundleIsRefused) {
  test_support::TempDir otherRoot;
  test_support::TestServer other(otherRoot.path(), test_support::ServerCertificate::UnrelatedCa);
  const auto answer = post(other.url("/api/config/primary"));
  EXPECT_EQ(answer.body, "");
  EXPECT_EQ(answer.errorCode, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_TRUE(other->requests().empty());
  EXPECT_FALSE(request::requestMultipart(other.url("/telemetry/upload"), "{}", ""));
  EXPECT_TRUE(other->telemetryUploads().empty());
}

// A CA outside the pinned bundle that the system store trusts.
class SystemTrustedCa : public RequestTest, public ::testing::WithParamInterface<test_support::SystemTrustRow> {};

TEST_P(SystemTrustedCa, IsStillRefused) {
  test_support::TempDir otherRoot, store;
  test_support::TestServer other(otherRoot.path(), test_support::ServerCertificate::UnrelatedCa);
  // Declared after store, so it is destroyed while that directory still exists.
  test_support::ScopedEnv environment;
  test_support::trustThroughEnvironment(GetParam(), test_support::pkiFile("other-ca.pem"), store, environment);
  // Without this precondition the refusals below would prove nothing about pinning: a certificate
  // the system store also rejects would give the same result.
  ASSERT_TRUE(test_support::systemStoreTrusts(test_support::pkiFile("other-server.pem")))
      << "the system store must trust it";

  const auto answer = post(other.url("/api/config/primary"));
  EXPECT_EQ(answer.body, "");
  EXPECT_EQ(answer.errorCode, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_FALSE(request::requestMultipart(other.url("/telemetry/upload"), "{}", ""));
  EXPECT_TRUE(other->requests().empty());
  EXPECT_TRUE(other->telemetryUploads().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, SystemTrustedCa, ::testing::ValuesIn(test_support::kSystemTrustRows),
                         [](const ::testing::TestParamInfo<test_support::SystemTrustRow>& row) {
                           return std::string(row.param.name);
                         });

TEST(CurlDiagnostics, NullHandleGivesNothing) { EXPECT_EQ(curl_diagnostics::collectFailure(nullptr), ""); }

class MultipartTest : public RequestTest {};

// gone.log is never created. A missing log must not cost the data, so the upload still succeeds
// without a file part.
TEST_F(MultipartTest, MissingFileSendsTheDataPartAlone) {
  EXPECT_TRUE(request::requestMultipart(server.url("/telemetry/upload"), "{\"k\": 1}", (root / "gone.log").string()));
  const auto uploads = server->telemetryUploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].data, "{\"k\": 1}");
  EXPECT_FALSE(uploads[0].hasFile);
}

TEST_F(MultipartTest, ExistingFileTravelsUnderItsBaseName) {
  test_support::TempDir logs;
  // The explicit length keeps the zero byte: 9 characters with the first newline, 8 for "line
  // two", 1 zero byte and 6 for "binary" make 24. Without it the string would end at 17.
  const std::string content("line one\nline two\0binary", 24);
  test_support::writeFile(logs / "run.log", content);
  EXPECT_TRUE(request::requestMultipart(server.url("/telemetry/upload"), "data", (logs / "run.log").string()));
  const auto uploads = server->telemetryUploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_TRUE(uploads[0].hasFile);
  EXPECT_EQ(uploads[0].fileName, "run.log");
  EXPECT_EQ(uploads[0].fileContent, content);
}

// root exists, so a check for existence alone would let it through; the data part must still go
// out by itself.
TEST_F(MultipartTest, DirectoryIsNotSentAsTheFile) {
  EXPECT_TRUE(request::requestMultipart(server.url("/telemetry/upload"), "data", root.str()));
  const auto uploads = server->telemetryUploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_FALSE(uploads[0].hasFile);
}

TEST_F(MultipartTest, ErrorStatusAndTransferFailureAreFalse) {
  ASSERT_TRUE(server->setFault("/telemetry/upload", "status:500"));
  EXPECT_FALSE(request::requestMultipart(server.url("/telemetry/upload"), "data", ""));
  // Nothing listens on this port, so the call fails in libcurl itself, whereas the one above got a
  // complete answer with status 500. Both come back as false.
  EXPECT_FALSE(request::requestMultipart("https://127.0.0.1:" + std::to_string(closedPort()) + "/", "data", ""));
  EXPECT_EQ(countLogLines("curl_easy_perform() failed: Couldn't connect to server"), 1);
}

}  // namespace
