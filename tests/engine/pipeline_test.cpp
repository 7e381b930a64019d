/*
 * Drives the base updater's download, verify and install sequence with scripted phase results, so
 * the order of events, the progress figures, the stop rule and the return codes can be checked
 * without a real install. The scripted updater overrides the phase hooks and collects what its
 * status callback receives; startUpdate runs the hooks in turn, while executePhase2 goes to the
 * install step without downloading again. Two tests bypass the overrides through qualified base
 * calls to exercise the real download and verification steps. Log lines and the shared telemetry
 * record serve as further evidence.
 */
#include "AbstractUpdater.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "teach_report.h"

using Event = std::pair<UpdateStatus, int>;
using S = UpdateStatus;

namespace {

// Phases scripted through the hooks; the base class supplies the order, progress and stop rules.
class PipelineUpdater : public AbstractUpdater {
 public:
  // Percentages handed to onDownloadProgress in this order. Left empty, a run sends no Progress
  // event before the 95 that follows verification.
  std::vector<double> percents;
  bool downloadOk = true;
  bool verifyOk = true;
  bool stopDuringVerification = false;
  bool installOk = true;
  bool saveOk = true;
  int installCalls = 0;
  std::vector<Event> events;

  PipelineUpdater() {
    // The lambda holds this object's address, so a copied updater would still record into the
    // original's events.
    statusCallback = [this](UpdateStatus s, int v) { events.emplace_back(s, v); };
  }

  bool downloadPackageFile() override {
    for (double p : percents) onDownloadProgress(p);
    if (downloadOk) sendStatus(S::DownloadCompleted, 85);
    return downloadOk;
  }
  bool fileIntegrityVerification() override {
    // The stop comes before the hook reports success, so the hook itself still passes and the base
    // class has to notice the stop afterwards.
    if (stopDuringVerification) stopUpdate();
    if (verifyOk) sendStatus(S::VerificationPassed, 90);
    return verifyOk;
  }
  int getDownloadInfo() override { return 0; }
  bool InstallSetupPacket() override {
    ++installCalls;
    sendStatus(S::Installing, 95);
    // A failed install leaves 95 as the last event; this script sends no failure status of its
    // own.
    if (installOk) sendStatus(S::Installing, 100);
    return installOk;
  }
  bool SaveCacheInfo() override { return saveOk; }

  // The base steps, reachable for the tests below.
  bool baseDownload() { return AbstractUpdater::downloadPackageFile(); }
  bool baseVerify() { return AbstractUpdater::fileIntegrityVerification(); }
  void setPackage(const std::string& path) { packagePath = path; }
  const std::string& verifiedPath() const { return verifiedPackagePath; }
  void setPackageInfo(const std::vector<std::string>& urls, unsigned long long size) {
    downloadInfo.urls = urls;
    downloadInfo.size = size;
  }
};

class PipelineTest : public testing::Test {
 protected:
  void SetUp() override { test_support::startTestLog(home); }
  nlohmann::json record() { return nlohmann::json::parse(TeachReport::getInstance()->serializedRecord()); }
  // Declared before the updater, so the folder holding the log is removed after the updater is
  // destroyed.
  test_support::TempDir home;
  PipelineUpdater updater;
};

TEST_F(PipelineTest, EventOrderAndProgressMapping) {
  updater.percents = {0, 9.99, 10.0, 55.5, 85.5, 100};
  EXPECT_EQ(updater.startUpdate(), AbstractUpdater::kSuccess);
  // Download percentages are scaled by 0.85 and truncated: 9.99 gives 8.49 and so 8, and 85.5
  // gives 72.675 and so 72, where rounding would give 73. The 95 comes from the base class,
  // between the verification and install hooks.
  const std::vector<Event> expected = {
      {S::Progress, 0},  {S::Progress, 8},  {S::Progress, 8},  {S::Progress, 47},
      {S::Progress, 72}, {S::Progress, 85}, {S::DownloadCompleted, 85}, {S::VerificationPassed, 90},
      {S::Progress, 95}, {S::Installing, 95}, {S::Installing, 100}};
  EXPECT_EQ(updater.events, expected);
  // Each decile is logged once, in order.
  std::vector<std::string> deciles;
  for (const auto& line : test_support::logLines()) {
    const auto at = line.find("Download progress: ");
    // 19 is the length of the searched prefix, which leaves just the percentage.
    if (at != std::string::npos) deciles.push_back(line.substr(at + 19));
  }
  // 9.99 is still in the 0% decile and adds no line. Deciles that were jumped over, such as 20% to
  // 40%, are not filled in afterwards.
  EXPECT_EQ(deciles, (std::vector<std::string>{"0%", "10%", "50%", "80%", "100%"}));
  EXPECT_EQ(test_support::countLogLines("Download completed in "), 1);
  EXPECT_TRUE(record().contains("download_duration_ms"));
}

TEST_F(PipelineTest, ProgressStartingAgainLogsAgain) {
  // The fall from 50 to 0.5 counts as a new start, so 0% and then 50% are logged a second time.
  for (double p : {0.0, 50.0, 0.5, 50.0}) updater.onDownloadProgress(p);
  EXPECT_EQ(test_support::countLogLines("Download progress: 0%"), 2);
  EXPECT_EQ(test_support::countLogLines("Download progress: 50%"), 2);
}

TEST_F(PipelineTest, ProgressReportsThePackagesBytesBeforeItsProgressEvent) {
  using Bytes = std::pair<unsigned long long, unsigned long long>;
  std::vector<std::string> order;
  std::vector<Bytes> bytes;
  // Replaces the recording callback, so events stays empty in this test.
  updater.statusCallback = [&](UpdateStatus, int v) { order.push_back("progress " + std::to_string(v)); };
  updater.transferCallback = [&](unsigned long long done, unsigned long long total) {
    order.push_back("bytes");
    bytes.emplace_back(done, total);
  };
  updater.onDownloadProgress(50);  // no size known yet: no byte figures
  // Too large for a signed 32-bit integer, so a narrowed byte count would show up here.
  const unsigned long long size = 3'000'000'001ULL;
  updater.setPackageInfo({"https://127.0.0.1:9/p.deb"}, size);
  for (double p : {0.0, 33.0, 100.0, 120.0, -5.0}) updater.onDownloadProgress(p);
  // Bytes are truncated too: 33% of 3,000,000,001 is 990,000,000.33. Percentages outside 0 to 100
  // are clamped, so 120 reports the full size and -5 reports zero.
  EXPECT_EQ(bytes, (std::vector<Bytes>{{0, size}, {990'000'000, size}, {size, size}, {size, size}, {0, size}}));
  // Entry 0 is the progress event of the call made before the size was known.
  EXPECT_EQ(order[1], "bytes");
  EXPECT_EQ(order[2], "progress 0");
}

TEST_F(PipelineTest, FailedVerificationEndsAfterDownloadCompleted) {
  updater.verifyOk = false;
  EXPECT_EQ(updater.startUpdate(), AbstractUpdater::kFailure);
  EXPECT_EQ(updater.events, (std::vector<Event>{{S::DownloadCompleted, 85}}));
  EXPECT_EQ(updater.installCalls, 0);
}

TEST_F(PipelineTest, StopDuringVerificationFailsEvenAGoodPackage) {
  updater.stopDuringVerification = true;
  EXPECT_EQ(updater.startUpdate(), AbstractUpdater::kFailure);
  EXPECT_EQ(updater.installCalls, 0);
  // The 95 that normally follows is missing: the stop takes effect as soon as the verification
  // hook returns.
  EXPECT_EQ(updater.events.back(), (Event{S::VerificationPassed, 90}));
  // A stopped updater stays stopped.
  EXPECT_EQ(updater.executePhase2(), AbstractUpdater::kFailure);
  EXPECT_EQ(updater.installCalls, 0);
}

TEST_F(PipelineTest, CacheSavingFailureIsDeferredSuccessUntilTheUpdaterGoes) {
  updater.saveOk = false;
  // The deferral is a flag added to the success code, so a caller comparing with kSuccess alone
  // would miss this outcome.
  EXPECT_EQ(updater.startUpdate(), AbstractUpdater::kSuccess | AbstractUpdater::kCacheDeferred);
  EXPECT_EQ(test_support::countLogLines("[warning]"), 1);
  EXPECT_EQ(test_support::countLogLines("SaveCacheInfo failed, will retry after UI exits"), 1);
  // A later save that works does not clear what is pending: that retry belongs after the UI.
  updater.saveOk = true;
  EXPECT_EQ(updater.executePhase2(), AbstractUpdater::kSuccess | AbstractUpdater::kCacheDeferred);
  // Still one warning in total: the second save worked and added none, although the result keeps
  // the flag.
  EXPECT_EQ(test_support::countLogLines("[warning]"), 1);
  EXPECT_EQ(updater.installCalls, 2);
  // Nothing pending: plain success.
  PipelineUpdater fresh;
  EXPECT_EQ(fresh.startUpdate(), AbstractUpdater::kSuccess);
}

TEST_F(PipelineTest, InstallFailureRemovesTheUpdateInfoFile) {
  test_support::TempDir dir;
  test_support::writeFile(dir / "updateinfo.json", "{}");
  updater.setUpdateInfo(dir.str());
  updater.installOk = false;
  EXPECT_EQ(updater.startUpdate(), AbstractUpdater::kFailure);
  EXPECT_FALSE(std::filesystem::exists(dir / "updateinfo.json"));

  // With no directory the removal fails and says so.
  PipelineUpdater noDir;
  noDir.installOk = false;
  EXPECT_EQ(noDir.startUpdate(), AbstractUpdater::kFailure);
  // The count covers both updaters, so it also shows that the first removal logged no failure.
  EXPECT_EQ(test_support::countLogLines("Failed to delete updateinfo.json after install failure"), 1);
}

TEST_F(PipelineTest, FailedDownloadSendsDownloadFailedUnlessDiskSpaceWasReported) {
  // No URL has been set, so the download step fails without any transfer.
  EXPECT_FALSE(updater.baseDownload());
  EXPECT_EQ(updater.events, (std::vector<Event>{{S::DownloadFailed, 0}}));
  EXPECT_EQ(test_support::countLogLines("Download failed after all retries"), 1);

  // No volume has room for this package: the ladder sends status 10 and nothing follows it.
  PipelineUpdater diskFull;
  // About 4.6 exabytes. The single event expected below shows that the general download failure is
  // not sent on top of the disk space status.
  diskFull.setPackageInfo({"https://127.0.0.1:9/LumoraInstaller.deb"}, 1ULL << 62);
  EXPECT_FALSE(diskFull.baseDownload());
  EXPECT_EQ(diskFull.events, (std::vector<Event>{{S::DownloadDiskSpaceInsufficient, 0}}));
}

TEST_F(PipelineTest, MissingPackageFailsVerificationWithoutEvents) {
  updater.setPackage("/nonexistent/LumoraInstaller.deb");
  EXPECT_FALSE(updater.baseVerify());
  // The path is recorded even though the check failed, so a filled verifiedPackagePath alone does
  // not prove that the package passed.
  EXPECT_EQ(updater.verifiedPath(), "/nonexistent/LumoraInstaller.deb");
  EXPECT_TRUE(updater.events.empty());
  EXPECT_EQ(record()["package_md5_verification_status"], false);
  // The field is absent rather than false: a failed MD5 and size check ends the step before a
  // signature result is recorded.
  EXPECT_FALSE(record().contains("package_signature_verification_status"));
  EXPECT_EQ(test_support::countLogLines("Full package MD5/size verification failed"), 1);
}

}  // namespace
