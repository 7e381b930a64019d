// DownloadUrlService: the answer parser, the request body and the endpoint fallback.
#include <gtest/gtest.h>

#include "build_settings.h"
#include "download_url_service.h"
#include "net/device_id.h"
#include "support/dev_server_fixture.h"
#include "support/log_capture.h"
#include "support/settings_override.h"
#include "support/temp_dir.h"

namespace {

using build_settings::Setting;
using test_support::countLogLines;

// Checks how a configuration answer is parsed, how the request body is written, and how the
// service moves through three endpoints until one gives a usable answer. The parser and body tests
// work on strings alone. The later ones share a fixture that serves a package from a temporary
// directory and points the endpoint settings at a local server. Single endpoints are then made to
// fail, by a server fault or by a name that does not resolve, and the outcome is compared with the
// requests the server recorded.
const std::string kMd5 = "0123456789abcdef0123456789abcdef";

// A valid answer with one member replaced (or removed, for an empty replacement).
std::string answerWith(const std::string& key, const std::string& json) {
  // Values are raw JSON text, not strings to be quoted. A replacement can therefore have another
  // type, or even close its own value and add a further member behind it, as the "urls" tests do.
  std::string members[][2] = {{"version", "\"2.0.1\""},
                              {"url", "\"https://a.example/p.deb\""},
                              {"md5", "\"" + kMd5 + "\""},
                              {"size", "1024"},
                              {"subject", "[\"Lumora Demo Signer\"]"}};
  std::string out = "{";
  bool replaced = false;
  for (auto& member : members) {
    std::string value = member[1];
    if (member[0] == key) {
      replaced = true;
      value = json;
    }
    // An empty replacement drops the whole member, which gives the rows for missing fields.
    if (value.empty()) continue;
    if (out.size() > 1) out += ",";
    out += "\"" + member[0] + "\":" + value;
  }
  // A key outside the table is appended, so "ua" adds a member. With an empty value nothing is
  // added, and answerWith("ua", "") is simply the complete answer.
  if (!replaced && !json.empty()) out += ",\"" + key + "\":" + json;
  return out + "}";
}

struct ParseRow {
  const char* name;
  std::string response;
  bool ok;
};
void PrintTo(const ParseRow& row, std::ostream* out) { *out << row.name; }

class ParserResponse : public ::testing::TestWithParam<ParseRow> {};

TEST_P(ParserResponse, AcceptsOnlyCompleteConfigurations) {
  test_support::TempDir home;
  test_support::startTestLog(home);
  download_info info;
  // Both values are planted to see what the parser touches: a refused answer must clear the old
  // version, while errorCode belongs to the caller and survives either way.
  info.errorCode = 77;
  info.version = "left over";
  EXPECT_EQ(DownloadUrlService::parserResponse(GetParam().response, info), GetParam().ok);
  EXPECT_EQ(info.errorCode, 77);
  if (!GetParam().ok) {
    EXPECT_TRUE(info.version.empty() && info.urls.empty() && info.md5.empty() && info.size == 0 &&
                info.subject.empty());
    // The same message covers a missing field, a wrong type and text that is not JSON at all.
    EXPECT_EQ(countLogLines("Config response is missing required download fields"), 1);
  }
}

// Most refused rows differ from the complete answer in one point. Md5LetterAfterF drops a digit
// before adding the "g", so the length stays 32 and only the letter is wrong. Truncated keeps 40
// characters, which ends inside the url string.
INSTANTIATE_TEST_SUITE_P(
    Table, ParserResponse,
    ::testing::Values(
        ParseRow{"Complete", answerWith("ua", "\"Agent/1\""), true},
        ParseRow{"NoVersion", answerWith("version", ""), false},
        ParseRow{"VersionNotString", answerWith("version", "2"), false},
        ParseRow{"NoUrl", answerWith("url", ""), false},
        ParseRow{"SizeZero", answerWith("size", "0"), false},
        ParseRow{"SizeNegative", answerWith("size", "-5"), false},
        ParseRow{"SizeFraction", answerWith("size", "10.5"), false},
        ParseRow{"SizeExponent", answerWith("size", "1e3"), false},
        ParseRow{"SizeQuoted", answerWith("size", "\"1024\""), false},
        ParseRow{"Md5Short", answerWith("md5", "\"" + kMd5.substr(1) + "\""), false},
        ParseRow{"Md5Long", answerWith("md5", "\"" + kMd5 + "0\""), false},
        ParseRow{"Md5LetterAfterF", answerWith("md5", "\"" + kMd5.substr(1) + "g\""), false},
        ParseRow{"Md5Capitals", answerWith("md5", "\"0123456789ABCDEF0123456789ABCDEF\""), true},
        ParseRow{"SubjectString", answerWith("subject", "\"Lumora Demo Signer\""), true},
        ParseRow{"SubjectOnlyEmpty", answerWith("subject", "[\"\"]"), false},
        ParseRow{"SubjectMissing", answerWith("subject", ""), false},
        ParseRow{"RootArray", "[" + answerWith("ua", "") + "]", false},
        ParseRow{"NotJson", "<html>busy</html>", false},
        ParseRow{"Truncated", answerWith("ua", "").substr(0, 40), false},
        ParseRow{"Empty", "", false}),
    [](const ::testing::TestParamInfo<ParseRow>& row) { return std::string(row.param.name); });

TEST(ParserResponseFields, UrlListsFollowTheirRules) {
  download_info info;
  // "url" empty: "urls" is read, empty entries skipped, order kept.
  ASSERT_TRUE(DownloadUrlService::parserResponse(
      answerWith("url", "\"\",\"urls\":[\"https://one/p.deb\",\"\",\"https://two/p.deb\",7]"), info));
  // The number 7 is skipped like the empty entry, without making the answer invalid.
  EXPECT_EQ(info.urls, (std::vector<std::string>{"https://one/p.deb", "https://two/p.deb"}));

  // A usable "url" wins over "urls".
  ASSERT_TRUE(DownloadUrlService::parserResponse(answerWith("url", "\"https://only/p.deb\",\"urls\":[\"https://x/\"]"),
                                                 info));
  // The same info object is used twice, so this also shows that a new parse replaces the old list
  // and does not append to it.
  EXPECT_EQ(info.urls, (std::vector<std::string>{"https://only/p.deb"}));
}

TEST(ParserResponseFields, EveryFieldIsTaken) {
  download_info info;
  // The size is the largest 64-bit value, which a detour through double would round. Here "url"
  // itself is a list, the empty subject is dropped, the mixed case of the md5 is kept, and the
  // unknown "extra" member is ignored.
  ASSERT_TRUE(DownloadUrlService::parserResponse(
      R"({"version":"3.1","url":["https://a/p.deb","https://b/p.deb"],"md5":"0123456789ABCDEF0123456789abcdef",)"
      R"("size":18446744073709551615,"subject":["Signer A","","Signer B"],"ua":"Agent/2","extra":{"x":1}})",
      info));
  EXPECT_EQ(info.version, "3.1");
  EXPECT_EQ(info.urls.size(), 2u);
  EXPECT_EQ(info.md5, "0123456789ABCDEF0123456789abcdef");
  EXPECT_EQ(info.size, 18446744073709551615ull);
  EXPECT_EQ(info.subject, (std::vector<std::string>{"Signer A", "Signer B"}));
  EXPECT_EQ(info.ua, "Agent/2");
}

TEST(RequestBody, CompactWithMembersInOrder) {
  // The struct is filled as product, platform, arch, while the JSON puts product third. The
  // comparison is on the exact text, so reordering members in requestBody breaks it.
  const version_info info{"lumora-desktop", "linux", "x64"};
  EXPECT_EQ(DownloadUrlService::requestBody(info, "lumora-stable", "ab12"),
            R"({"platform":"linux","arch":"x64","product":"lumora-desktop","channel":"lumora-stable","device_id":"ab12"})");
  // An empty device id leaves the member out instead of sending an empty string.
  EXPECT_EQ(DownloadUrlService::requestBody(info, "lumora-stable", ""),
            R"({"platform":"linux","arch":"x64","product":"lumora-desktop","channel":"lumora-stable"})");
  // Non-ASCII text travels as UTF-8, not as \u escapes.
  EXPECT_EQ(DownloadUrlService::requestBody({"產品", "linux", "arm64"}, "c", ""),
            "{\"platform\":\"linux\",\"arch\":\"arm64\",\"product\":\"產品\",\"channel\":\"c\"}");
}

TEST(MachineInfo, ArchitectureOfTheMachine) {
  EXPECT_EQ(machine_info::archFromMachine("aarch64"), "arm64");
  EXPECT_EQ(machine_info::archFromMachine("arm64"), "arm64");
  EXPECT_EQ(machine_info::archFromMachine("x86_64"), "x64");
  // Names that are not 64-bit ARM fall back to x64, including 32-bit ARM and an empty string.
  EXPECT_EQ(machine_info::archFromMachine("armv7l"), "x64");
  EXPECT_EQ(machine_info::archFromMachine(""), "x64");
  const version_info here = machine_info::current();
  EXPECT_EQ(here.platform, "linux");
  EXPECT_EQ(here.product, build_settings::get(Setting::ProductId));
}

class DownloadUrlServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::startTestLog(home);
    // The file's name and length come back as the answer's version 4.5.6 and size 3000, which the
    // tests below rely on.
    test_support::writeFile(root / "lumora_4.5.6_amd64.deb", std::string(3000, 'p'));
    server.useForSettings();
  }

  // Call it after SetUp, whose settings it overrides. Three empty strings leave the service with
  // nowhere to ask.
  void useEndpoints(const std::string& first, const std::string& second, const std::string& third) {
    test_settings::set(Setting::ConfigEndpoint1, first);
    test_settings::set(Setting::ConfigEndpoint2, second);
    test_settings::set(Setting::ConfigEndpoint3, third);
  }

  // Builds a new service for each call, so nothing held in the object carries over from one fetch
  // to the next.
  download_info fetch(bool allowDnsFallback) {
    DownloadUrlService service;
    return service.getDownloadUrl({"lumora-desktop", "linux", "x64"}, allowDnsFallback);
  }

  test_support::TempDir home;
  test_support::TempDir root;
  // Stays below root because its constructor reads root's path.
  test_support::TestServer server{root.path()};
};

TEST_F(DownloadUrlServiceTest, FirstEndpointAnswers) {
  const download_info info = fetch(true);
  EXPECT_EQ(info.errorCode, 0);
  EXPECT_EQ(info.dnsFallbackResult, 0);
  EXPECT_EQ(info.version, "4.5.6");
  EXPECT_EQ(info.urls, (std::vector<std::string>{server.url("/packages/lumora_4.5.6_amd64.deb")}));
  EXPECT_EQ(info.size, 3000u);
  EXPECT_EQ(info.subject, (std::vector<std::string>{"Lumora Demo Signer"}));

  const auto seen = server->requestsTo("/api/config/primary");
  ASSERT_EQ(seen.size(), 1u);
  // The id can be empty, and the request then has no device_id member. The expected text is put
  // together in the same way, and its closing brace is added only where it is compared.
  const std::string deviceId = device_id::getStableDeviceId();
  std::string expected = R"({"platform":"linux","arch":"x64","product":"lumora-desktop","channel":")" +
                         build_settings::get(Setting::Channel) + "\"";
  if (!deviceId.empty()) expected += R"(,"device_id":")" + deviceId + "\"";
  EXPECT_EQ(seen[0].body, expected + "}");
  EXPECT_EQ(seen[0].userAgent, build_settings::get(Setting::UserAgent));
  EXPECT_EQ(seen[0].accept, "application/json");
  EXPECT_EQ(countLogLines("req_str: " + expected + "}"), 1);
  EXPECT_EQ(countLogLines("Parsed url count: 1"), 1);
  // The first usable answer ends the search, so the second endpoint is not contacted.
  EXPECT_TRUE(server->requestsTo("/api/config/second").empty());
}

// How the DNS-over-HTTPS summary (0 none, 1 it led to the answer, 3 it was tried and another
// endpoint answered) comes about; every row ends with the package found.
struct SummaryRow {
  const char* name;
  const char* primaryHost;  // empty: 127.0.0.1
  const char* secondHost;
  // An empty string means that no fault is set.
  const char* primaryFault;
  bool allowDnsFallback;
  int summary;
  // Counts HTTP requests that arrived. An endpoint whose name did not resolve stays at 0 even
  // though it was tried.
  std::size_t primary, second, third;  // requests each endpoint received
  int dohRetries;
};
void PrintTo(const SummaryRow& row, std::ostream* out) { *out << row.name; }

class DnsSummary : public DownloadUrlServiceTest, public ::testing::WithParamInterface<SummaryRow> {};

TEST_P(DnsSummary, SaysWhetherDnsOverHttpsWasUsed) {
  const SummaryRow& row = GetParam();
  // An empty host gives the server's plain address, which needs no lookup; any other host has to
  // be resolved first.
  const auto endpoint = [this](const std::string& host, const char* path) {
    return host.empty() ? server.url(path) : server.urlWithHost(host, path);
  };
  useEndpoints(endpoint(row.primaryHost, "/api/config/primary"), endpoint(row.secondHost, "/api/config/second"),
               server.url("/api/config/third"));
  // Tests the first character, so "" skips the fault. A fault is tied to the path, and therefore
  // also hits a request that got there through DNS over HTTPS.
  if (*row.primaryFault) {
    ASSERT_TRUE(server->setFault("/api/config/primary", row.primaryFault));
  }

  const download_info info = fetch(row.allowDnsFallback);
  EXPECT_EQ(info.errorCode, 0);
  EXPECT_EQ(info.version, "4.5.6");
  EXPECT_EQ(info.dnsFallbackResult, row.summary);
  EXPECT_EQ(server->requestsTo("/api/config/primary").size(), row.primary);
  EXPECT_EQ(server->requestsTo("/api/config/second").size(), row.second);
  EXPECT_EQ(server->requestsTo("/api/config/third").size(), row.third);
  EXPECT_EQ(countLogLines("retrying via DoH"), row.dohRetries);
  // Only the first name that failed to resolve was asked for.
  const auto queries = server->requestsTo("/dns-query");
  // Compares presence, not number, since one retry may send several queries for the same name.
  EXPECT_EQ(queries.empty(), row.dohRetries == 0);
  for (const auto& query : queries) EXPECT_EQ(query.dnsName, row.primaryHost);
}

// In FailedDohAttemptIsNotRepeated the first endpoint is reached through the retry and answers
// 503, the second name fails to resolve, and the third endpoint answers: requests 1, 0, 1 with one
// retry and summary 3. In NoDohWhenNotAllowed the same unresolved name is passed over, and the
// second endpoint answers with summary 0.
INSTANTIATE_TEST_SUITE_P(
    Table, DnsSummary,
    ::testing::Values(
        SummaryRow{"FailedEndpointFallsThrough", "", "", "status:503", true, 0, 1, 1, 0, 0},
        SummaryRow{"DohLeadsToTheAnswer", "config.lumora.test", "", "", true, 1, 1, 0, 0, 1},
        // The second endpoint goes without DNS over HTTPS, so its name never resolves.
        SummaryRow{"FailedDohAttemptIsNotRepeated", "config.lumora.test", "second.lumora.test", "status:503", true, 3,
                   1, 0, 1, 1},
        SummaryRow{"NoDohWhenNotAllowed", "config.lumora.test", "", "", false, 0, 0, 1, 0, 0}),
    [](const ::testing::TestParamInfo<SummaryRow>& row) { return std::string(row.param.name); });

TEST_F(DownloadUrlServiceTest, AllFailedKeepsTheLastCause) {
  struct Row {
    const char* thirdFault;
    int errorCode;
  };
  // The first two endpoints fail in the same way in each round, so the expected code can only
  // follow the third. 52 and 56 are curl's codes for an empty reply and a failed receive, 500 is
  // the HTTP status, and 8 goes with an answer that cannot be parsed.
  for (const Row& row : {Row{"empty", 52}, Row{"notjson", 8}, Row{"status:500", 500}, Row{"reset:0", 56}}) {
    ASSERT_TRUE(server->setFault("/api/config/primary", "empty"));
    ASSERT_TRUE(server->setFault("/api/config/second", "notjson"));
    ASSERT_TRUE(server->setFault("/api/config/third", row.thirdFault));
    const download_info info = fetch(true);
    EXPECT_EQ(info.errorCode, row.errorCode) << row.thirdFault;
    EXPECT_EQ(info.dnsFallbackResult, 0);
    // A failed fetch must not leave half-filled package data beside the error code.
    EXPECT_TRUE(info.urls.empty() && info.version.empty() && info.md5.empty() && info.size == 0);
  }
}

TEST_F(DownloadUrlServiceTest, EmptyEndpointReportsCode3) {
  useEndpoints("", "", "");
  // With no address there is no transfer, as the empty request list confirms. The number equals
  // curl's code for a malformed URL.
  EXPECT_EQ(fetch(true).errorCode, 3);
  EXPECT_TRUE(server->requests().empty());
}

}  // namespace
