// Whole runs through the controller and the real engine: configuration from the dev server,
// the download ladder, verification, and the root program installing into a scratch dpkg root.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <tuple>
#include <vector>

#include "controller/DownloaderController.h"
#include "macos_safe_process.h"
#include "pause.h"
#include "support/dev_server_fixture.h"
#include "support/log_capture.h"
#include "support/settings_override.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using State = std::tuple<DownloaderState, int, std::string>;

namespace {

void noPause(std::chrono::milliseconds) {}

class WholeRun : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "installing needs root";
    test_support::startTestLog(home);
    engine_pause::setPauseHookForTesting(&noPause);
    fs::create_directories(serveRoot);
    fs::copy_file(LUMORA_BINARY_DIR "/demo/lumora_1.0.0_all.deb", serveRoot / "lumora_1.0.0_all.deb");
    server = std::make_unique<test_support::TestServer>(serveRoot);
    server->useForSettings();
    fs::create_directories(dpkgRoot / "var/lib/dpkg/info");
    fs::create_directories(dpkgRoot / "var/lib/dpkg/updates");
    test_support::writeFile(dpkgRoot / "var/lib/dpkg/status", "");
    test_settings::set(build_settings::Setting::InstallRoot, dpkgRoot.string());
    fs::create_directories(downloads);
    if (const char* tmpdir = std::getenv("TMPDIR")) savedTmpdir = tmpdir;
    setenv("TMPDIR", downloads.c_str(), 1);

    controller = std::make_unique<DownloaderController>();
    controller->stateCallback = [this](DownloaderState s, int v, const std::string& t) {
      std::lock_guard<std::mutex> lock(mutex);
      states.emplace_back(s, v, t);
      changed.notify_all();
    };
  }

  void TearDown() override {
    controller.reset();
    macos_safe_process::detail::setElevationProgramForTesting("");
    // The next test's folders must not go into this one's, which is about to be removed.
    if (savedTmpdir.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", savedTmpdir.c_str(), 1);
    }
  }

  // Waits for the run's final state and joins its worker.
  State waitForEnd() {
    std::unique_lock<std::mutex> lock(mutex);
    const bool ended = changed.wait_for(lock, std::chrono::seconds(60), [this] {
      return !states.empty() && (std::get<0>(states.back()) == DownloaderState::Completed ||
                                 std::get<0>(states.back()) == DownloaderState::Failed);
    });
    EXPECT_TRUE(ended);
    State last = states.empty() ? State{} : states.back();
    lock.unlock();
    while (controller->isRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return last;
  }

  // Anywhere under the download folder: the package goes into a private folder inside it.
  int packagesOnDisk() const {
    int n = 0;
    for (const auto& entry : fs::recursive_directory_iterator(downloads)) n += entry.path().extension() == ".deb";
    return n;
  }

  nlohmann::json lastUpload(bool& hasLog) {
    const auto uploads = (*server)->telemetryUploads();
    EXPECT_FALSE(uploads.empty());
    if (uploads.empty()) return {};
    hasLog = uploads.back().hasFile;
    return nlohmann::json::parse(uploads.back().data);
  }

  test_support::TempDir home;
  test_support::TempDir work;
  fs::path serveRoot = work / "serve";
  fs::path dpkgRoot = work / "root";
  fs::path downloads = work / "downloads";
  std::string savedTmpdir;
  std::unique_ptr<test_support::TestServer> server;
  std::unique_ptr<DownloaderController> controller;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<State> states;
};

TEST_F(WholeRun, InstallsAndCleansUp) {
  controller->startDownload("");
  const State last = waitForEnd();
  ASSERT_EQ(std::get<0>(last), DownloaderState::Completed) << std::get<2>(last);

  EXPECT_TRUE(fs::exists(dpkgRoot / "opt/lumora/bin/lumora"));
  EXPECT_EQ(packagesOnDisk(), 0);
  // The window saw the run in order and the progress never went back.
  EXPECT_EQ(std::get<0>(states.front()), DownloaderState::DownloadStarted);
  int previous = -1;
  for (const auto& [state, value, text] : states) {
    if (state == DownloaderState::DownloadStarted) continue;
    EXPECT_GE(value, previous);
    previous = value;
  }
  EXPECT_NE(std::find(states.begin(), states.end(), State{DownloaderState::Installing, 96, ""}), states.end());
  // The checks after the transfer read the package at most once between them.
  const std::string readLine = "Package bytes read after the transfer: ";
  int readLines = 0;
  for (const auto& line : test_support::logLines()) {
    const auto at = line.find(readLine);
    if (at == std::string::npos) continue;
    ++readLines;
    EXPECT_LE(std::stoull(line.substr(at + readLine.size())), fs::file_size(serveRoot / "lumora_1.0.0_all.deb"))
        << line;
  }
  EXPECT_EQ(readLines, 1);

  bool hasLog = true;
  const auto r = lastUpload(hasLog);
  EXPECT_FALSE(hasLog);  // no log after a success
  EXPECT_EQ(r["final_status"], true);
  EXPECT_EQ(r["final_stage"], "completed");
  EXPECT_EQ(r["install_status"], true);
  EXPECT_EQ(r["install_status_code"], 1);
  EXPECT_EQ(r["package_md5_verification_status"], true);
  EXPECT_EQ(r["package_signature_verification_status"], true);
  EXPECT_EQ(r["platform"], "linux");
  EXPECT_EQ(r["package_type"], "deb");
  EXPECT_EQ(r["target_version"], "1.0.0");
  EXPECT_EQ(r["download_url_status"], 0);
  EXPECT_FALSE(r.contains("failure_reason"));
}

TEST_F(WholeRun, CancelledAuthorizationThenRetryInstallsTheKeptPackage) {
  // The first prompt is dismissed; the second is granted.
  const auto standIn = work / "pkexec";
  test_support::writeFile(standIn, "#!/bin/sh\nif [ -e \"" + (work / "asked").string() +
                                       "\" ]; then exec \"$@\"; fi\n: > \"" + (work / "asked").string() +
                                       "\"\nexit 126\n");
  fs::permissions(standIn, fs::perms::owner_all);
  macos_safe_process::detail::setElevationProgramForTesting(standIn.string());

  controller->startDownload("");
  State last = waitForEnd();
  ASSERT_EQ(last, (State{DownloaderState::Failed, 0, "USER_CANCEL_INSTALL"}));
  EXPECT_EQ(packagesOnDisk(), 1);
  EXPECT_FALSE(fs::exists(dpkgRoot / "opt/lumora"));
  bool hasLog = false;
  auto r = lastUpload(hasLog);
  EXPECT_TRUE(hasLog);
  EXPECT_EQ(r["failure_reason"], "install_cancelled");
  EXPECT_EQ(r["install_status_code"], 2);
  const std::string attempt = r["update_attempt_id"];

  {
    std::lock_guard<std::mutex> lock(mutex);
    states.clear();
  }
  controller->retryInstall();
  last = waitForEnd();
  ASSERT_EQ(std::get<0>(last), DownloaderState::Completed) << std::get<2>(last);
  EXPECT_TRUE(fs::exists(dpkgRoot / "opt/lumora/bin/lumora"));
  EXPECT_EQ(packagesOnDisk(), 0);
  r = lastUpload(hasLog);
  EXPECT_EQ(r["final_status"], true);
  EXPECT_EQ(r["update_attempt_id"], attempt);
}

TEST_F(WholeRun, TamperedPackageIsNeverInstalled) {
  // The server hands out different bytes of the same size: the MD5 check stops the run.
  (*server)->setFault("/packages/", "wrong");
  controller->startDownload("");
  const State last = waitForEnd();
  EXPECT_EQ(std::get<0>(last), DownloaderState::Failed);
  EXPECT_FALSE(fs::exists(dpkgRoot / "opt/lumora"));
  EXPECT_EQ(packagesOnDisk(), 0);
}

}  // namespace
