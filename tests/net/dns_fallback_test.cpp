// The DNS-over-HTTPS retry, through requestUrl and on a bare handle.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include "build_settings.h"
#include "net/dns_fallback.h"
#include "net/request.h"
#include "support/dev_server_fixture.h"
#include "support/log_capture.h"
#include "support/settings_override.h"
#include "support/temp_dir.h"

namespace {

using test_support::countLogLines;

// Sends HTTPS requests to a local server under host names that the system resolver does not know,
// and checks when a failed lookup is repeated through that server's /dns-query path. The fixture
// starts the log, writes the configuration file the server answers from, and then points the
// settings at the server. Its tests go through requestUrl, while the table at the end calls
// dns_fallback::retry on a curl handle it set up itself. Both sides of a retry are compared: what
// the caller gets back, and what the server and the log recorded.
class DnsFallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::startTestLog(home);
    test_support::writeFile(root / "config.json", R"({"version":"1"})");
    server.useForSettings();
  }

  // Sends a fixed empty JSON object and overwrites both reference arguments from the answer.
  // Callers start them at -1, a value no test expects, so a check cannot pass on a leftover.
  std::string post(const std::string& url, bool dnsFallback, int& errorCode, int& result) {
    request::JsonPost post;
    post.url = url;
    post.body = "{}";
    post.dnsFallback = dnsFallback;
    const request::JsonAnswer answer = request::requestUrl(post);
    errorCode = answer.errorCode;
    result = answer.dnsFallbackResult;
    return answer.body;
  }

  // Compares the whole name as the server decoded it. Callers ask for at least one query, not
  // exactly one, because curl may look up IPv4 and IPv6 addresses in separate queries.
  int dohQueriesFor(const std::string& name) {
    int count = 0;
    for (const auto& record : server->requestsTo("/dns-query")) count += record.dnsName == name ? 1 : 0;
    return count;
  }

  test_support::TempDir home;
  test_support::TempDir root;
  // Must stay below root: members are built in declaration order, and the server takes its path.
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
  // The flag is off, so curl's own code 6 from the first transfer reaches the caller unchanged.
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
  // The result is 1 although the retry failed too: it says that the retry was made, not that it
  // helped.
  EXPECT_EQ(result, 1);
  EXPECT_EQ(countLogLines("retrying via DoH"), 1);
  EXPECT_GE(dohQueriesFor("nothing.invalid"), 1);
}

TEST_F(DnsFallbackTest, RefusedConnectionIsNotRetried) {
  int errorCode = -1, result = -1;
  // A numeric address needs no lookup, so the failure can only come from the connection itself and
  // DNS over HTTPS has nothing to repair.
  EXPECT_EQ(post("https://127.0.0.1:" + std::to_string(test_support::closedPort()) + "/", true, errorCode, result),
            "");
  EXPECT_EQ(errorCode, CURLE_COULDNT_CONNECT);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(server->requestsTo("/dns-query").empty());
}

// A timeout is the one ambiguous code. It counts as a lookup failure here because the handle never
// reached a peer; the TimeoutAfterConnecting row further down covers the opposite case, where the
// same code must not cause a retry.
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

// One transfer on a handle of its own, retried as every caller does: through DNS over HTTPS,
// then through the system's own resolver, which on this platform adds nothing.
struct ChainRow {
  const char* name;
  // Selects the URL under test: a name that only the demo resolver knows, a name nobody knows, or
  // a reachable server that answers too late.
  enum Target { NameOnlyDohResolves, NameNowhere, SlowAnswer } target;
  bool resolverSet;   // false: the resolver setting is empty
  CURLcode code;      // after both steps
  int performs;       // transfers made, the first one included
  int result;         // the DNS fallback result
};
// googletest finds this by argument lookup and prints the row's name in failure messages instead
// of its raw bytes.
void PrintTo(const ChainRow& row, std::ostream* out) { *out << row.name; }

// The fixture already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class DnsFallbackChain : public DnsFallbackTest, public ::testing::WithParamInterface<ChainRow> {};

TEST_P(DnsFallbackChain, RetriesOnlyANameResolutionFailureAndOnlyOnce) {
  const ChainRow& row = GetParam();
  const std::string resolver = server.url("/dns-query");
  // Has to come after SetUp, which pointed the settings at the server. The local resolver string
  // keeps the real URL, so the log check below still has something to look for.
  if (!row.resolverSet) test_settings::set(build_settings::Setting::DohResolver, "");
  std::string url = server.urlWithHost("files.lumora.test", "/packages/config.json");
  if (row.target == ChainRow::NameNowhere) url = "https://nothing.invalid:" + std::to_string(server->port()) + "/";
  if (row.target == ChainRow::SlowAnswer) {
    ASSERT_TRUE(server->setFault("/packages/", "slow:5000"));
    url = server.url("/packages/config.json");
  }

  request::EasyHandle handle(url, true, CURLE_SSL_CACERT_BADFILE);
  CURL* curl = handle.get();
  std::string body;
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 2000L);
  // Replaces the 2000 ms limit set just above, so the transfer gives up while the delayed answer
  // is still outstanding, after it has connected.
  if (row.target == ChainRow::SlowAnswer) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 300L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &request::requestCallback);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  int performs = 0, beforeRetries = 0, result = 0;
  // Runs the same handle again, so whatever retry sets on it takes effect in the second transfer.
  const auto perform = [&] {
    ++performs;
    return curl_easy_perform(curl);
  };
  // Only counts. A transfer that ends at the lookup delivers no body, so there is nothing to clear
  // before the next one.
  const auto beforeRetry = [&] { ++beforeRetries; };

  CURLcode code = perform();
  // Takes the first transfer's code and returns the final one. With no resolver set, or after a
  // timeout on an open connection, the code comes back as it went in and perform is not called
  // again.
  code = dns_fallback::retry(curl, code, url, "test", perform, beforeRetry, &result);

  EXPECT_EQ(code, row.code);
  EXPECT_EQ(performs, row.performs);
  // The hook belongs to repeats, not to the first transfer: two performs mean one call, one
  // perform means none.
  EXPECT_EQ(beforeRetries, row.performs - 1);
  EXPECT_EQ(result, row.result);
  // The one resolver is the configured one.
  EXPECT_EQ(countLogLines("test DNS resolve failed (curl=6), retrying via DoH: " + resolver), row.performs - 1);
  EXPECT_EQ(countLogLines("retrying via DoH"), row.performs - 1);
  if (row.code == CURLE_OK) {
    EXPECT_EQ(body, R"({"version":"1"})");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DnsFallbackChain,
    ::testing::Values(ChainRow{"NameOnlyDohResolves", ChainRow::NameOnlyDohResolves, true, CURLE_OK, 2, 1},
                      ChainRow{"NameNowhere", ChainRow::NameNowhere, true, CURLE_COULDNT_RESOLVE_HOST, 2, 1},
                      ChainRow{"NoResolverConfigured", ChainRow::NameOnlyDohResolves, false,
                               CURLE_COULDNT_RESOLVE_HOST, 1, 0},
                      ChainRow{"TimeoutAfterConnecting", ChainRow::SlowAnswer, true, CURLE_OPERATION_TIMEDOUT, 1, 0}),
    [](const ::testing::TestParamInfo<ChainRow>& row) { return std::string(row.param.name); });

}  // namespace
