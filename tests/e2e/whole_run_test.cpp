// Whole runs through the controller and the real engine: configuration from the dev server,
// the download ladder, verification, and the root program installing into the throwaway copy.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "install/macos_safe_process.h"
#include "install_run.h"
#include "support/log_capture.h"
#include "support/settings_override.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using e2e::State;

namespace {

class WholeRun : public e2e::InstallRun {
 protected:
  void SetUp() override {
    InstallRun::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(downloads);
    useTemporaryFolder(downloads);
  }

  void TearDown() override {
    InstallRun::TearDown();
    macos_safe_process::detail::setElevationProgramForTesting("");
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

  fs::path downloads = work / "downloads";
};

TEST_F(WholeRun, InstallsAndCleansUp) {
  controller->startDownload("");
  const State last = waitForEnd();
  ASSERT_EQ(std::get<0>(last), DownloaderState::Completed) << std::get<2>(last);

  EXPECT_TRUE(fs::exists(e2e::kInstalledProgram));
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
  EXPECT_FALSE(fs::exists(e2e::kInstalledFolder));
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
  EXPECT_TRUE(fs::exists(e2e::kInstalledProgram));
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
  EXPECT_FALSE(fs::exists(e2e::kInstalledFolder));
  EXPECT_EQ(packagesOnDisk(), 0);
}

}  // namespace
