// Secrets stay secret: no log line reaches the disk in clear, and neither the log key nor an
// installation's authorization token shows up in the log, the telemetry uploads or the
// terminal front end's output; the token travels on the root program's standard input, never in
// its arguments. A proxy password, in whatever form the proxy is set, reaches neither the log
// nor an upload.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "build_settings.h"
#include "controller/DownloaderController.h"
#include "install/macos_safe_process.h"
#include "install/process_helper.h"
#include "log/log_cipher.h"
#include "log/logger.h"
#include "pause.h"
#include "support/dev_server_fixture.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/settings_override.h"
#include "support/temp_dir.h"
#include "support/throwaway_system.h"
#include "tiny_proxy.h"
#include "verify/md5.h"

namespace fs = std::filesystem;
using test_support::readFile;
using test_support::writeFile;

namespace {

void noPause(std::chrono::milliseconds) {}

std::string upperCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The forms in which a secret could leak: as text in either letter case, and the key's bytes.
struct Secret {
  std::string what;
  std::vector<std::string> forms;
};

Secret logKey() {
  const std::string hex = build_settings::get(build_settings::Setting::LogKey);
  log_cipher::Key key{};
  EXPECT_TRUE(log_cipher::parseHexKey(hex, key));
  return {"the log key", {hex, upperCase(hex), std::string(key.begin(), key.end())}};
}

Secret token(const std::string& text) { return {"the authorization token", {text, upperCase(text)}}; }

void expectAbsent(const std::string& haystack, const std::vector<Secret>& secrets, const std::string& where) {
  for (const auto& secret : secrets) {
    for (const auto& form : secret.forms) {
      ASSERT_FALSE(form.empty());
      EXPECT_EQ(haystack.find(form), std::string::npos) << secret.what << " found in " << where;
    }
  }
}

// Everything under `dir`, file by file.
void expectAbsentUnder(const fs::path& dir, const std::vector<Secret>& secrets) {
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) expectAbsent(readFile(entry.path()), secrets, entry.path().string());
  }
}

std::string decipheredFile(const fs::path& path) {
  std::string out;
  for (const auto& line : test_support::logLines(path.string())) {
    EXPECT_NE(line.rfind("<undecipherable: ", 0), 0u) << line;
    out += line + "\n";
  }
  return out;
}

// The arguments an elevation stand-in was called with, one file per call (NUL-separated).
std::vector<std::string> recordedArguments(const fs::path& file) {
  std::vector<std::string> args;
  const std::string text = readFile(file);
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\0', at);
    args.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return args;
}

// The token an elevation stand-in found on its standard input, one file per call.
std::string recordedToken(const fs::path& file) {
  std::string text = readFile(file);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(LogFile, NoLineReachesTheDiskInClear) {
  test_support::TempDir home;
  test_support::startTestLog(home);
  const std::string canary = "canary-6f1d2c text that must never be readable on disk";
  VLOG_INFO("%s (info)", canary.c_str());
  VLOG_WARN("%s (warning)", canary.c_str());
  VLOG_ERROR("%s (error)", canary.c_str());
  velto_log::close_logger();

  const std::string bytes = readFile(velto_log::get_log_path());
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.find("canary-6f1d2c"), std::string::npos);
  EXPECT_EQ(bytes.find("[info]"), std::string::npos);
  for (std::size_t at = 0; at < bytes.size();) {
    EXPECT_EQ(bytes.compare(at, 4, log_cipher::kPrefix), 0) << "a line that is not enciphered";
    const auto end = bytes.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "the last line is not ended";
    at = end + 1;
  }
  // The lines are there, for whoever holds the key.
  EXPECT_EQ(test_support::countLogLines(canary), 3);
  expectAbsentUnder(home.path(), {logKey(), {"the canary", {"canary-6f1d2c"}}});
}

// A dev server with the demo package and a recording elevation stand-in; the package installs
// into the throwaway copy of the machine the program runs in.
class SecretsRun : public testing::Test {
 protected:
  void SetUp() override {
    LUMORA_SKIP_OUTSIDE_THROWAWAY_SYSTEM();
    fs::create_directories(serveRoot);
    fs::copy_file(LUMORA_BINARY_DIR "/demo/lumora_1.0.0_all.deb", serveRoot / "lumora_1.0.0_all.deb");
    server = std::make_unique<test_support::TestServer>(serveRoot);
    fs::create_directories(downloads);
    fs::create_directories(home);
    // Call N records its arguments in args.N and the token on its standard input in token.N,
    // then hands the token on; the first call is dismissed, later ones run.
    const std::string args = (work / "args.").string(), tokens = (work / "token.").string();
    writeFile(standIn, "#!/bin/sh\nn=1\nwhile [ -e \"" + args + "$n\" ]; do n=$((n + 1)); done\n" +
                           "printf '%s\\0' \"$@\" > \"" + args + "$n\"\n" +
                           "IFS= read -r token || :\nprintf '%s\\n' \"$token\" > \"" + tokens + "$n\"\n" +
                           "[ \"$n\" -gt 1 ] || exit 126\n" +
                           "exec \"$@\" <<LUMORA_TOKEN\n$token\nLUMORA_TOKEN\n");
    fs::permissions(standIn, fs::perms::owner_all);
  }

  void TearDown() override {
    if (test_support::insideThrowawaySystem()) test_support::purgePackages({"lumora"});
  }

  // The log key and every call's token; no token may travel in a call's arguments.
  std::vector<Secret> secretsOfTheRuns() {
    std::vector<Secret> secrets = {logKey()};
    for (int n = 1; fs::exists(work / ("args." + std::to_string(n))); ++n) {
      const std::string text = recordedToken(work / ("token." + std::to_string(n)));
      EXPECT_EQ(text.size(), 36u) << "call " << n << " carried no token";
      if (text.empty()) continue;
      secrets.push_back(token(text));
      for (const auto& arg : recordedArguments(work / ("args." + std::to_string(n)))) {
        expectAbsent(arg, {secrets.back()}, "the arguments of call " + std::to_string(n));
      }
    }
    EXPECT_GE(secrets.size(), 3u);  // the key and two tokens
    return secrets;
  }

  void expectUploadsClean(const std::vector<Secret>& secrets) {
    const auto uploads = (*server)->telemetryUploads();
    ASSERT_GE(uploads.size(), 2u);
    bool someLog = false;
    for (const auto& upload : uploads) {
      expectAbsent(upload.data, secrets, "telemetry upload " + std::to_string(upload.index));
      expectAbsent(upload.fileContent, secrets, "the log of telemetry upload " + std::to_string(upload.index));
      someLog = someLog || upload.hasFile;
    }
    EXPECT_TRUE(someLog) << "no upload carried the log";
    expectAbsentUnder(serveRoot / "telemetry", secrets);
  }

  test_support::TempDir work;
  fs::path serveRoot = work / "serve";
  fs::path downloads = work / "downloads";
  fs::path home = work / "home";
  fs::path standIn = work / "elevation";
  std::unique_ptr<test_support::TestServer> server;
};

TEST_F(SecretsRun, ControllerRunKeepsKeyAndTokensOutOfLogAndTelemetry) {
  setenv("XDG_DATA_HOME", home.c_str(), 1);
  velto_log::init_logger("Lumora", "downloader.log", velto_log::StorageMode::Encrypted);
  engine_pause::setPauseHookForTesting(&noPause);
  server->useForSettings();
  setenv("TMPDIR", downloads.c_str(), 1);
  macos_safe_process::detail::setElevationProgramForTesting(standIn.string());

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<DownloaderState> states;
  DownloaderController controller;
  controller.stateCallback = [&](DownloaderState s, int, const std::string&) {
    std::lock_guard<std::mutex> lock(mutex);
    states.push_back(s);
    changed.notify_all();
  };
  auto waitFor = [&](DownloaderState final) {
    std::unique_lock<std::mutex> lock(mutex);
    const bool ended = changed.wait_for(lock, std::chrono::seconds(60), [&] {
      return !states.empty() && (states.back() == DownloaderState::Completed || states.back() == DownloaderState::Failed);
    });
    EXPECT_TRUE(ended);
    EXPECT_EQ(states.back(), final);
    states.clear();
    lock.unlock();
    while (controller.isRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };

  controller.startDownload("");  // the prompt is dismissed: a failure, uploaded with the log
  waitFor(DownloaderState::Failed);
  controller.retryInstall();     // granted: the token comes back and the package is installed
  waitFor(DownloaderState::Completed);
  controller.shutdown();
  macos_safe_process::detail::setElevationProgramForTesting("");
  ASSERT_TRUE(fs::exists("/opt/lumora/bin/lumora"));

  const auto secrets = secretsOfTheRuns();
  expectAbsent(readFile(velto_log::get_log_path()), secrets, "the log file");
  expectAbsent(decipheredFile(velto_log::get_log_path()), secrets, "the deciphered log");
  expectUploadsClean(secrets);
}

TEST_F(SecretsRun, TerminalFrontEndKeepsKeyAndTokensOutOfItsOutput) {
  // The shipped front end's code, as a child process pointed at this test's services.
  setenv("LUMORA_TEST_SERVER", server->url("").c_str(), 1);
  setenv("LUMORA_TEST_ELEVATION", standIn.c_str(), 1);
  setenv("XDG_DATA_HOME", home.c_str(), 1);
  setenv("TMPDIR", downloads.c_str(), 1);
  setenv("LANG", "C", 1);
  // The run lock of these runs, away from any other run of this user.
  setenv("XDG_RUNTIME_DIR", work.str().c_str(), 1);

  std::string first, second;
  int status = -1;
  // --yes does not retry a dismissed prompt: the first run fails, the second installs.
  ASSERT_TRUE(process_helper::ExecuteProcessWithOutput(LUMORA_INSTALL_UNDER_TEST, {"--yes"}, first, status));
  EXPECT_EQ(status, 2) << first;
  ASSERT_TRUE(process_helper::ExecuteProcessWithOutput(LUMORA_INSTALL_UNDER_TEST, {"--yes"}, second, status));
  EXPECT_EQ(status, 0) << second;
  ASSERT_TRUE(fs::exists("/opt/lumora/bin/lumora"));

  const auto secrets = secretsOfTheRuns();
  expectAbsent(first, secrets, "the output of the first run");
  expectAbsent(second, secrets, "the output of the second run");
  expectAbsentUnder(home, secrets);
  const fs::path log = home / "Lumora/Logs/downloader.log";
  // The log is the user's alone.
  EXPECT_EQ(fs::status(log.parent_path()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(log).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  const std::string deciphered = decipheredFile(log);
  EXPECT_NE(deciphered.find("req_str: "), std::string::npos);  // the log was written
  expectAbsent(deciphered, secrets, "the deciphered log");
  expectUploadsClean(secrets);
  // The terminal shows status texts, never log records.
  EXPECT_EQ((first + second).find("req_str: "), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Proxy passwords: in every form of proxy setting libcurl and Qt take or report, well-formed or
// not, with a real proxy on loopback that wants the password. The configuration service and
// the telemetry endpoint are at 127.0.0.1, which no_proxy keeps direct, so every run reports;
// the package is at localhost, reached as the setting says. Prompts are dismissed: nothing is
// installed, and each run ends in a failure that is uploaded with the log.

std::string base64(const std::string& text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string percentEncodedWhole(const std::string& text) {
  std::string out;
  char byte[4];
  for (unsigned char c : text) {
    std::snprintf(byte, sizeof byte, "%%%02X", c);
    out += byte;
  }
  return out;
}

// The uploaded log file, deciphered line by line.
std::string decipheredContent(const std::string& content) {
  test_support::TempDir scratch;
  writeFile(scratch / "upload.log", content);
  return decipheredFile(scratch / "upload.log");
}

class ProxySecrets : public testing::Test {
 protected:
  void SetUp() override {
    if (transport_test::TinyProxy::program().empty()) {
      GTEST_SKIP() << "tinyproxy is not installed (Debian package tinyproxy-bin)";
    }
    fs::create_directories(serveRoot);
    fs::create_directories(downloads);
    const fs::path package = serveRoot / "lumora_1.0.0_all.deb";
    fs::copy_file(LUMORA_BINARY_DIR "/demo/lumora_1.0.0_all.deb", package);
    server = std::make_unique<test_support::TestServer>(serveRoot);
    std::ifstream in(package, std::ios::binary);
    const nlohmann::json config = {
        {"version", "1.0.0"},
        {"url", "https://localhost:" + std::to_string((*server)->port()) + "/packages/lumora_1.0.0_all.deb"},
        {"md5", MD5(in).toHex()},
        {"size", fs::file_size(package)},
        {"subject", {"Lumora Demo Signer"}}};
    writeFile(serveRoot / "config.json", config.dump());
    fs::create_directories(work / "proxy");
    proxy = std::make_unique<transport_test::TinyProxy>(work / "proxy", "lumora", kPassword);
    ASSERT_TRUE(proxy->running()) << proxy->diagnostics();
    writeFile(standIn, "#!/bin/sh\nexit 126\n");
    fs::permissions(standIn, fs::perms::owner_all);
  }

  static constexpr const char* kPassword = "proxy-s3cret.77";
  test_support::TempDir work;
  fs::path serveRoot = work / "serve";
  fs::path downloads = work / "downloads";
  fs::path home = work / "home";
  fs::path standIn = work / "dismiss";
  std::unique_ptr<test_support::TestServer> server;
  std::unique_ptr<transport_test::TinyProxy> proxy;
};

TEST_F(ProxySecrets, NoFormOfProxySettingPutsThePasswordInTheLogOrTheUploads) {
  const std::string port = std::to_string(proxy->port());
  const std::string credentials = std::string("lumora:") + kPassword;
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> environment;
  };
  const std::vector<Row> rows = {
      {"no scheme", {{"https_proxy", credentials + "@127.0.0.1:" + port}, {"no_proxy", "127.0.0.1"}}},
      {"bad port", {{"https_proxy", "http://" + credentials + "@127.0.0.1:99999"}, {"no_proxy", "127.0.0.1"}}},
      {"bad scheme", {{"https_proxy", "htpp://" + credentials + "@127.0.0.1:" + port}, {"no_proxy", "127.0.0.1"}}},
      {"percent-encoded password",
       {{"https_proxy", "http://lumora:" + percentEncodedWhole(kPassword) + "@127.0.0.1:" + port},
        {"no_proxy", "127.0.0.1"}}},
      {"beside no_proxy",
       {{"no_proxy", "127.0.0.1,localhost"},
        {"https_proxy", "http://" + credentials + "@127.0.0.1:" + port},
        {"HTTPS_PROXY", credentials + "@127.0.0.1:" + port},
        {"http_proxy", "http://" + credentials + "@127.0.0.1:" + port},
        {"all_proxy", "socks5h://" + credentials + "@127.0.0.1:1"}}},
  };

  test_support::ScopedEnv base;
  base.set("XDG_DATA_HOME", home.c_str());
  base.set("TMPDIR", downloads.c_str());
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY"}) {
    base.set(name, nullptr);
  }
  velto_log::init_logger("Lumora", "downloader.log", velto_log::StorageMode::Encrypted);
  engine_pause::setPauseHookForTesting(&noPause);
  server->useForSettings();
  macos_safe_process::detail::setElevationProgramForTesting(standIn.string());

  std::size_t uploadsBefore = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test_support::ScopedEnv environment;
    for (const auto& [name, value] : row.environment) environment.set(name, value.c_str());
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
    DownloaderController controller;
    controller.stateCallback = [&](DownloaderState s, int, const std::string&) {
      std::lock_guard<std::mutex> lock(mutex);
      ended = ended || s == DownloaderState::Completed || s == DownloaderState::Failed;
      changed.notify_all();
    };
    controller.startDownload("");
    {
      std::unique_lock<std::mutex> lock(mutex);
      EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return ended; }));
    }
    while (controller.isRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    controller.shutdown();
    const std::size_t uploads = (*server)->telemetryUploads().size();
    EXPECT_GT(uploads, uploadsBefore) << "the run sent no telemetry";
    uploadsBefore = uploads;
  }
  macos_safe_process::detail::setElevationProgramForTesting("");

  const std::vector<Secret> secrets = {
      {"the proxy password", {kPassword, upperCase(kPassword), percentEncodedWhole(kPassword)}},
      {"the proxy credentials in Basic form", {base64(credentials)}}};
  const std::string deciphered = decipheredFile(velto_log::get_log_path());
  expectAbsent(deciphered, secrets, "the deciphered log");
  EXPECT_NE(deciphered.find("CONNECT tunnel established"), std::string::npos) << "no run went through the proxy";
  // Lines that quoted a setting were written, masked.
  EXPECT_NE(deciphered.find("***@127.0.0.1:" + port), std::string::npos);
  EXPECT_NE(deciphered.find("***@127.0.0.1:99999"), std::string::npos);
  const auto uploads = (*server)->telemetryUploads();
  for (const auto& upload : uploads) {
    const std::string where = "telemetry upload " + std::to_string(upload.index);
    expectAbsent(upload.data, secrets, where + ", its record");
    ASSERT_TRUE(upload.hasFile) << where;
    expectAbsent(decipheredContent(upload.fileContent), secrets, where + ", its log");
  }
}

}  // namespace
