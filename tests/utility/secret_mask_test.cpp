// The one masking function: every form of user information a proxy setting or a URL can carry
// in the texts libcurl, Qt and the program write goes, and nothing else changes. Then the log
// and the telemetry upload, which both go through it.
#include "log/secret_mask.h"

#include <gtest/gtest.h>

#include "log/logger.h"
#include "support/dev_server_fixture.h"
#include "support/log_capture.h"
#include "telemetry_upload.h"

namespace {

TEST(SecretMask, EveryFormOfUserInformationGoes) {
  struct Row {
    const char* text;
    const char* masked;
  } rows[] = {
      {"https://user:pass@host:3128/x", "https://***@host:3128/x"},
      {"user:pass@127.0.0.1:3128", "***@127.0.0.1:3128"},
      {"http://user:pass@127.0.0.1:99999", "http://***@127.0.0.1:99999"},
      {"htpp://user:pass@host", "htpp://***@host"},
      {"socks5h://user:pass@host:1080", "socks5h://***@host:1080"},
      {"http://user:p%40ss%2Fw%3Ard@host", "http://***@host"},
      {"http://user:p@ss/w:rd@host/path", "http://***@host/path"},
      {"http://user@host", "http://***@host"},
      {"* Uses proxy env variable https_proxy == 'user:pass@127.0.0.1:3128'",
       "* Uses proxy env variable https_proxy == '***@127.0.0.1:3128'"},
      {"* Unsupported proxy syntax in 'http://user:pa ss@127.0.0.1:99999'",
       "* Unsupported proxy syntax in 'http://***@127.0.0.1:99999'"},
      {"proxy=\"user:pass@host\", next", "proxy=\"***@host\", next"},
      {"https_proxy=user:pass@host:1 no_proxy=127.0.0.1", "***@host:1 no_proxy=127.0.0.1"},
      {"line one\nhttps://a:b@h1 and http://c:d@h2\n", "line one\nhttps://***@h1 and http://***@h2\n"},
      // A quote waits for its partner on the line: the span between goes as one word.
      {"it's user:pass@host, isn't it", "it'***@host, isn't it"},
      // Nothing to hide: unchanged.
      {"https://127.0.0.1:47443/packages/LumoraInstaller.deb", "https://127.0.0.1:47443/packages/LumoraInstaller.deb"},
      {"curl_detail{os_error=0,primary_ip=127.0.0.1}", "curl_detail{os_error=0,primary_ip=127.0.0.1}"},
      {"https://@host", "https://@host"},
      {"", ""},
      {"'unclosed https://u:p@h", "'unclosed https://***@h"},
      {"Lümora \xe4\xb8\xad u:p@h", "Lümora \xe4\xb8\xad ***@h"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(secret_mask::mask(row.text), row.masked) << row.text;
  }
}

TEST(SecretMask, LogLinesAndTheUploadedRecordAreMasked) {
  test_support::TempDir home;
  test_support::startTestLog(home);
  VLOG_WARN("proxy %s failed", "http://lumora:hunter2@127.0.0.1:3128");
  EXPECT_EQ(test_support::countLogLines("proxy http://***@127.0.0.1:3128 failed"), 1);
  EXPECT_EQ(test_support::countLogLines("hunter2"), 0);

  test_support::TempDir root;
  test_support::TestServer server(root.path());
  telemetry_upload::upload(server.url("/telemetry/upload"), R"({"failure_reason":"via lumora:hunter2@proxy"})",
                           velto_log::get_log_path());
  const auto uploads = server->telemetryUploads();
  ASSERT_EQ(uploads.size(), 1u);
  // A quoted string is one word.
  EXPECT_EQ(uploads[0].data, R"({"failure_reason":"***@proxy"})");
  ASSERT_TRUE(uploads[0].hasFile);
  const test_support::TempDir scratch;
  test_support::writeFile(scratch / "log", uploads[0].fileContent);
  for (const std::string& line : test_support::logLines((scratch / "log").string())) {
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  }
}

}  // namespace
