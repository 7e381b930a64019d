// Secrets stay secret: no log line reaches the disk in clear, and neither the log key nor an
// installation's authorization token shows up in the log, the telemetry uploads or the
// terminal front end's output; the token travels on the root program's standard input, never in
// its arguments.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "build_settings.h"
#include "controller/DownloaderController.h"
#include "log_cipher.h"
#include "logger.h"
#include "macos_safe_process.h"
#include "pause.h"
#include "process_helper.h"
#include "support/dev_server_fixture.h"
#include "support/log_capture.h"
#include "support/settings_override.h"
#include "support/temp_dir.h"
#include "support/throwaway_system.h"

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

}  // namespace
