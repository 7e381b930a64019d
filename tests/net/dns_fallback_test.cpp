// The DNS-over-HTTPS retry, through requestUrl and on a bare handle.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include "build_settings.h"
#include "request.h"
#include "support/dev_server_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/dns_fallback.h"

namespace {

using test_support::countLogLines;

class DnsFallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::startTestLog(home);
    test_support::writeFile(root / "config.json", R"({"version":"1"})");
    server.useForSettings();
  }

  std::string post(const std::string& url, bool dnsFallback, int& errorCode, int& result) {
    request::UrlRequestOptions options;
    options.httpStatusAsError = true;
    options.logFailure = true;
    options.dnsFallback = dnsFallback;
    options.dnsFallbackResult = &result;
    result = -1;  // the call must set it
    return request::requestUrl(url, "{}", errorCode, options);
  }

  int dohQueriesFor(const std::string& name) {
    int count = 0;
    for (const auto& record : server->requestsTo("/dns-query")) count += record.dnsName == name ? 1 : 0;
    return count;
  }

  test_support::TempDir home;
  test_support::TempDir root;
  test_support::TestServer server{root.path()};
};

TEST_F(DnsFallbackTest, UnresolvableNameIsRetriedOnceThroughDohAndSucceeds) {
  int errorCode = -1, result = -1;
  const std::string url = server.urlWithHost("config.lumora.test", "/api/config/primary");
  EXPECT_EQ(post(url, true, errorCode, result), R"({"version":"1"})");
  EXPECT_EQ(errorCode, 0);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(countLogLines("requestUrl DNS resolve failed (curl=6), retrying via DoH: " + server.url("/dns-query")), 1);
  EXPECT_GE(dohQueriesFor("config.lumora.test"), 1);
  // The certificate was still checked against the pinned bundle, for the name asked.
  ASSERT_EQ(server->requestsTo("/api/config/primary").size(), 1u);
}

TEST_F(DnsFallbackTest, WithoutTheFlagNothingIsRetried) {
  int errorCode = -1, result = -1;
  EXPECT_EQ(post(server.urlWithHost("config.lumora.test", "/api/config/primary"), false, errorCode, result), "");
  EXPECT_EQ(errorCode, CURLE_COULDNT_RESOLVE_HOST);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(server->requestsTo("/dns-query").empty());
  EXPECT_EQ(countLogLines("retrying via DoH"), 0);
}

TEST_F(DnsFallbackTest, RetryThatFailsAgainKeepsTheResolveError) {
  int errorCode = -1, result = -1;
  // .invalid never resolves anywhere, and the demo resolver answers NXDOMAIN for it.
  EXPECT_EQ(post("https://nothing.invalid:" + std::to_string(server->port()) + "/", true, errorCode, result), "");
  EXPECT_EQ(errorCode, CURLE_COULDNT_RESOLVE_HOST);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(countLogLines("retrying via DoH"), 1);
  EXPECT_GE(dohQueriesFor("nothing.invalid"), 1);
}

TEST_F(DnsFallbackTest, RefusedConnectionIsNotRetried) {
  int errorCode = -1, result = -1;
  EXPECT_EQ(post("https://127.0.0.1:" + std::to_string(test_support::closedPort()) + "/", true, errorCode, result),
            "");
  EXPECT_EQ(errorCode, CURLE_COULDNT_CONNECT);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(server->requestsTo("/dns-query").empty());
}

TEST_F(DnsFallbackTest, TimeoutAfterConnectingIsNotRetried) {
  ASSERT_TRUE(server->setFault("/packages/", "slow:5000"));
  request::ensureCurlGlobalInit();
  CURL* curl = curl_easy_init();
  curl_blob blob{};
  request::applyHttpsOptions(curl, blob);
  curl_easy_setopt(curl, CURLOPT_URL, server.url("/packages/anything").c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 300L);
  int performed = 0;
  const auto perform = [&] {
    ++performed;
    return curl_easy_perform(curl);
  };
  const CURLcode first = perform();
  ASSERT_EQ(first, CURLE_OPERATION_TIMEDOUT);
  EXPECT_FALSE(dns_fallback::isNameResolutionFailure(curl, first));

  int result = 0;
  EXPECT_EQ(dns_fallback::retryWithDoh(curl, first, "test", perform, nullptr, &result), CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(performed, 1);
  EXPECT_EQ(result, 0);
  curl_easy_cleanup(curl);
}

TEST(DnsFallbackClassification, OnlyResolveFailuresCount) {
  request::ensureCurlGlobalInit();
  CURL* fresh = curl_easy_init();  // never connected: no peer address, connect time 0
  struct Row {
    CURLcode code;
    bool resolveFailure;
  };
  const Row rows[] = {
      {CURLE_COULDNT_RESOLVE_PROXY, true}, {CURLE_COULDNT_RESOLVE_HOST, true},
      {CURLE_OPERATION_TIMEDOUT, true},    {CURLE_COULDNT_CONNECT, false},
      {CURLE_SSL_CONNECT_ERROR, false},    {CURLE_RECV_ERROR, false},
      {CURLE_OK, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(dns_fallback::isNameResolutionFailure(fresh, row.code), row.resolveFailure) << row.code;
  }
  curl_easy_cleanup(fresh);
}

TEST(DnsFallbackResolvers, OneResolverFromTheBuildSettings) {
  std::size_t count = 0;
  const char* const* resolvers = dns_fallback::dohResolvers(count);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(std::string(resolvers[0]), build_settings::get(build_settings::Setting::DohResolver));
}

TEST(DnsFallbackTraditional, ReturnsTheCodeUntouched) {
  int result = 0;
  int performed = 0;
  const auto perform = [&] {
    ++performed;
    return CURLE_OK;
  };
  EXPECT_EQ(dns_fallback::retryWithTraditionalDns(nullptr, CURLE_COULDNT_RESOLVE_HOST, "https://x/", "test", perform,
                                                  nullptr, &result),
            CURLE_COULDNT_RESOLVE_HOST);
  EXPECT_EQ(performed, 0);
  EXPECT_EQ(result, 0);
}

}  // namespace
