// The telemetry record reaching the demo server, from TeachReport to the stored upload.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>

#include "net/device_id.h"
#include "support/dev_server_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "teach_report.h"

namespace {

// Drives the process-wide TeachReport instance against a demo server and checks what arrives, both
// in the server's list of uploads and in the files it stores under root. The report calls fill in
// the record, and reportLogFile sends it, with the log as a second part if a path is given. The
// tests read the uploads straight after that call, so they rely on the sending being finished when
// it returns.
class TelemetryUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::startTestLog(home);
    server.useForSettings();  // before the reporter reads its upload URL
  }

  test_support::TempDir home;
  test_support::TempDir root;
  test_support::TestServer server{root.path()};
};

TEST_F(TelemetryUploadTest, RecordAndLogFileArriveAsTheTwoParts) {
  test_support::TempDir logs;
  const std::string logText = "LG1:first line\nLG1:second line\n";
  test_support::writeFile(logs / "downloader.log", logText);

  auto report = TeachReport::getInstance();
  report->reportUpdateContext("linux", "x64", "1.1.0", "deb");
  report->reportDownloadDnsFallbackResult(2);
  report->reportFinalResult(false, "download", "DOWNLOAD_FAILED");
  report->reportLogFile((logs / "downloader.log").string(), true);

  const auto uploads = server->telemetryUploads();
  ASSERT_EQ(uploads.size(), 1u);
  const std::string& data = uploads[0].data;
  EXPECT_EQ(test_support::readFile(root / "telemetry" / "1" / "data.json"), data);

  // Members ordered by name, one per line, four spaces in, "name": value.
  std::istringstream lines(data);
  std::string line, previous;
  int members = 0;
  std::getline(lines, line);
  EXPECT_EQ(line, "{");
  // The text is walked by hand because a JSON parser would hide order and layout. previous starts
  // empty, so the first name passes the order check.
  while (std::getline(lines, line) && line != "}") {
    ASSERT_EQ(line.compare(0, 5, "    \""), 0) << line;
    // In a line starting with four spaces and "platform", the name begins at 5 and its closing
    // quote is at 13, which gives a length of 8.
    const std::string name = line.substr(5, line.find('"', 5) - 5);
    EXPECT_EQ(line.compare(5 + name.size(), 3, "\": "), 0) << line;
    EXPECT_LT(previous, name);
    previous = name;
    ++members;
  }
  // If the data ran out before the closing brace, line would be empty here and this check would
  // fail.
  EXPECT_EQ(line, "}");

  const auto record = nlohmann::json::parse(data);
  EXPECT_EQ(members, static_cast<int>(record.size()));
  // extend is a string holding JSON text, not a nested object, so it is compared as text.
  EXPECT_EQ(record.at("extend"), R"({"download_dns_fallback_result":2})");
  EXPECT_EQ(record.at("failure_reason"), "DOWNLOAD_FAILED");
  EXPECT_EQ(record.at("platform"), "linux");
  const std::string deviceId = device_id::getStableDeviceId();
  // The identifier can be empty; the record's member is then left unchecked.
  if (!deviceId.empty()) {
    EXPECT_EQ(record.at("device_id"), deviceId);
  }

  EXPECT_TRUE(uploads[0].hasFile);
  EXPECT_EQ(uploads[0].fileName, "downloader.log");
  EXPECT_EQ(uploads[0].fileContent, logText);
  EXPECT_EQ(test_support::readFile(root / "telemetry" / "1" / "file"), logText);
}

TEST_F(TelemetryUploadTest, EmptyPathSendsTheRecordAlone) {
  TeachReport::getInstance()->reportLogFile("", true);
  const auto uploads = server->telemetryUploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_FALSE(uploads[0].hasFile);
  EXPECT_EQ(nlohmann::json::parse(uploads[0].data).at("extend"), "{}");
}

TEST_F(TelemetryUploadTest, RefusedUploadChangesNothingForTheCaller) {
  // Set without a count, so the fault stays until clearFaults below. The reporter hands back no
  // result here, which leaves the log line as the sign of the failure.
  ASSERT_TRUE(server->setFault("/telemetry/upload", "reset:0"));
  TeachReport::getInstance()->reportLogFile("", true);
  EXPECT_EQ(test_support::countLogLines("curl_easy_perform() failed"), 1);
  // The next upload carries the same record again.
  server->clearFaults();
  TeachReport::getInstance()->reportLogFile("", true);
  EXPECT_EQ(server->telemetryUploads().size(), 2u);
}

}  // namespace
