/*
 * Checks the JSON record that TeachReport builds up over separate report calls, by parsing the
 * text serializedRecord() returns. The tests share the one instance behind getInstance() and do
 * not reset it, so what one test writes can still be there in the next. Checks that a member is
 * absent therefore depend on what ran before them.
 */
#include "teach_report.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <regex>
#include <sstream>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// Parses afresh on each call, so a result is a snapshot: call it again after another report call.
nlohmann::json record() { return nlohmann::json::parse(TeachReport::getInstance()->serializedRecord()); }

TEST(TeachReport, FirstRecordIsOrderedByName) {
  auto report = TeachReport::getInstance();
  report->reportUpdateContext("linux", "x64", "1.1.0", "deb");
  const std::string text = report->serializedRecord();
  const auto r = nlohmann::json::parse(text);
  EXPECT_EQ(r["telemetry_schema_version"], 2);
  EXPECT_EQ(r["update_attempt_id"].get<std::string>().size(), 36u);
  EXPECT_TRUE(r.contains("logtype"));
  EXPECT_TRUE(r.contains("product"));
  // Members appear in byte-wise name order, 4-space indented, one per line.
  std::vector<std::string> names;
  std::regex member(R"re(^    "([^"]+)": )re");
  // The order is read from the raw text, because nlohmann::json sorts object keys when parsing and
  // would hide a wrong order.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, member)) names.push_back(m[1]);
  }
  // An empty list counts as sorted, so without this minimum a pattern that matched nothing would
  // pass.
  ASSERT_GE(names.size(), 8u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // A new context is a new attempt.
  const std::string first = r["update_attempt_id"];
  // The arguments are the same as before, so a different id can only come from the call itself.
  report->reportUpdateContext("linux", "x64", "1.1.0", "deb");
  EXPECT_NE(record()["update_attempt_id"], first);
}

TEST(TeachReport, ConditionalMembers) {
  auto report = TeachReport::getInstance();
  report->reportGetUrls("", "", 0, "");
  report->reportTargetVersion("");
  auto r = record();
  for (const char* name : {"package_url", "package_md5", "package_size", "signature_name", "target_version"}) {
    EXPECT_FALSE(r.contains(name)) << name;
  }
  // The size is 2^64 - 1, which a signed 64-bit integer or a double on the way would not preserve.
  report->reportGetUrls("https://a/x.deb,https://b/x.deb", "ABC", 18446744073709551615ull, "Signer");
  r = record();
  EXPECT_EQ(r["package_size"].get<std::uint64_t>(), 18446744073709551615ull);
  // Empty values later do not erase what was written.
  report->reportGetUrls("", "", 0, "");
  EXPECT_EQ(record()["package_md5"], "ABC");
}

TEST(TeachReport, FinalResultAndManualExit) {
  auto report = TeachReport::getInstance();
  report->reportFinalResult(false, "download", "download_failed");
  EXPECT_EQ(record()["failure_reason"], "download_failed");
  report->reportFinalResult(true, "completed", "ignored");
  EXPECT_FALSE(record().contains("failure_reason"));
  // Puts a reason in place first, so that the next call shows an empty reason removing it, unlike
  // the empty values of reportGetUrls.
  report->reportFinalResult(false, "install", "install_failed");
  report->reportFinalResult(false, "install", "");
  EXPECT_FALSE(record().contains("failure_reason"));

  // The match is case-sensitive: "Manual" is recorded as the exit type but leaves the stage at
  // "install", while "manual" below also replaces the final stage and reason.
  report->reportDownloaderExit("Manual", "failure", "download_failed");
  auto r = record();
  EXPECT_EQ(r["downloader_exit_type"], "Manual");
  EXPECT_EQ(r["final_status"], false);
  EXPECT_EQ(r["final_stage"], "install");
  EXPECT_FALSE(r.contains("failure_reason"));
  report->reportDownloaderExit("manual", "failure", "download_failed");
  r = record();
  EXPECT_EQ(r["final_stage"], "failure");
  EXPECT_EQ(r["failure_reason"], "download_failed");
}

TEST(TeachReport, ExtendIsCompactAndSkipsNonPositiveResults) {
  test_support::TempDir home;
  test_support::startTestLog(home);
  auto report = TeachReport::getInstance();
  report->reportDownloadDnsFallbackResult(0);
  report->reportDownloadUrlDnsFallbackResult(-1);
  report->reportLogFile("", true);
  // The member is a string holding JSON text, not a nested object, so spacing counts in these
  // comparisons.
  EXPECT_EQ(record()["extend"], "{}");
  report->reportDownloadDnsFallbackResult(2);
  report->reportLogFile("", true);
  EXPECT_EQ(record()["extend"], R"({"download_dns_fallback_result":2})");
  const auto r = record();
  for (const char* name : {"action", "channel", "timestamp"}) EXPECT_TRUE(r.contains(name)) << name;
  EXPECT_EQ(test_support::countLogLines("report log file: {"), 2);
}

TEST(TeachReport, TimeFormat) {
  // regex_match must cover the whole string, so extra text on either side fails too.
  EXPECT_TRUE(std::regex_match(getCurrentTimeFormatted(),
                               std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \d{3})")))
      << getCurrentTimeFormatted();
}

}  // namespace
