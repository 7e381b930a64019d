// AbstractUpdater: the fixed order of one update run (download, verify, install, save) with
// the product-specific steps left to a subclass. Runs on the controller's worker thread;
// stopUpdate may be called from any thread. Steps report failure as false (or a packed 0)
// and explain it through statusCallback events and the log.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "download_info.h"
#include "download_url_service.h"
#include "failure_cause.h"
#include "install_report.h"
#include "net/downloader.h"

enum class UpdateStatus : std::uint8_t {
  Progress = 2,
  DownloadCompleted = 3,
  DownloadFailed = 4,
  VerificationPassed = 5,
  Installing = 6,
  InstallCancelled = 8,
  InstallFailed = 9,
  DownloadDiskSpaceInsufficient = 10,
  InstallDiskSpaceInsufficient = 11,
  InstallAuthorizationUnavailable = 12,  // no way to ask for the password
};

class AbstractUpdater {
 public:
  // Packed result of startUpdate: byte 0 success, byte 1 cache saving deferred.
  static constexpr std::uint16_t kFailure = 0;
  static constexpr std::uint16_t kSuccess = 1;
  static constexpr std::uint16_t kCacheDeferred = 0x100;

  AbstractUpdater();
  virtual ~AbstractUpdater();
  AbstractUpdater(const AbstractUpdater&) = delete;
  AbstractUpdater& operator=(const AbstractUpdater&) = delete;

  virtual std::uint16_t startUpdate();
  virtual void stopUpdate();
  virtual int getDownloadInfo() = 0;
  virtual bool downloadPackageFile();
  virtual bool fileIntegrityVerification();
  virtual bool InstallSetupPacket() = 0;
  virtual bool SaveCacheInfo() = 0;
  // Installs the package of the last run again; only an updater that keeps it can.
  virtual bool retryInstall() { return false; }

  void setUpdateInfo(const std::string& dir);
  static std::string getUpdaterVersion();

  bool downloadWithRetry(const std::vector<std::string>& urls, unsigned long long expectedSize,
                         const std::string& expectedMd5, bool deleteBeforeEachAttempt);

  // One transfer the ladder began: on which rung, of which URL, in which pass, and how it ended
  // (the transport's result code; the cause when it delivered nothing).
  struct DownloadAttempt {
    std::string rung;
    std::string url;
    int pass = 0;
    int resultCode = -1;
    bool delivered = false;
    FailureCause cause;
  };
  // The transfers of the last downloadWithRetry, in order. Read once it has returned.
  const std::vector<DownloadAttempt>& downloadAttempts() const { return attempts; }
  void onDownloadProgress(double percent);

  bool executePhase1();
  std::uint16_t executePhase2();
  void cleanupInstallMetadataOnFailure();

  std::function<void(UpdateStatus, int)> statusCallback;
  // Bytes of the package received so far and its size, with each progress report of a
  // transfer (so in the transports' whole-percent steps), just before its Progress event.
  // Worker thread; skipped while empty or while the size is unknown.
  std::function<void(unsigned long long received, unsigned long long total)> transferCallback;
  // Notices of the install step (what else apt installs, a version replaced, the wait for the
  // package manager's lock, its current action). Worker thread.
  std::function<void(const InstallNotice&)> installNoticeCallback;
  // The ladder begins another transfer after one failed: `attempt` counts the transfers of
  // this download, the new one included (2 for the first retry). Worker thread.
  std::function<void(int attempt)> retryCallback;

  // The cause of the last install that failed or was cancelled; None before one did. Read on
  // the worker after InstallFailed or InstallCancelled, or once the worker was joined.
  const InstallReport& lastInstallReport() const { return installReport; }

  // The cause of the last failed attempt of `stage`; kind None when none failed. Worker thread,
  // or once the worker was joined.
  const FailureCause& failureCause(FailureStage stage) const;
  // Why the run failed: Cancelled once a stop was requested before the install step, else the
  // cause of the stage that failed last; kind None when nothing is known.
  FailureCause runFailureCause() const;

 protected:
  void sendStatus(UpdateStatus status, int value);
  bool isStopRequested() const { return stopRequested.load(); }
  const std::atomic<bool>& stopFlag() const { return stopRequested; }
  // Keeps `cause` as its stage's latest; the stage that failed last is the run's.
  void keepFailure(FailureCause cause);
  // Where the run is now, for a stop: the stage it cancelled.
  void enterStage(FailureStage stage) { currentStage = stage; }
  // The free room of `folder`'s volume against `needed`, as a DiskSpace cause.
  static FailureCause diskSpaceCause(FailureStage stage, const std::string& folder, unsigned long long needed);

  std::string packagePath;
  // A folder made for this run alone (mkdtemp) around packagePath; empty when the package is
  // in this user's fixed folder. Whoever removes the package may remove it once empty.
  std::string runDownloadFolder;
  std::string verifiedPackagePath;
  std::string installDir;
  std::string updateInfoDir;
  Downloader downloader;
  download_info downloadInfo;
  version_info versionInfo;
  DownloadUrlService urlService;
  bool cacheSavePending = false;
  InstallReport installReport;
  UpdateStatus lastDownloadStatus = UpdateStatus::InstallFailed;

 private:
  std::uint16_t runPhase2From(bool checkStop);

  // The download ladder (AbstractUpdater_download.cpp).
  struct LadderRung;
  struct LadderState;
  bool prepareDownloadTarget(const std::vector<std::string>& urls, unsigned long long expectedSize);
  bool moveIntoPrivateFolder();
  bool runLadderRung(const LadderRung& rung, LadderState& state, const std::vector<std::string>& urls,
                     unsigned long long expectedSize, const std::string& expectedMd5, bool deleteBeforeEachAttempt);
  // One transfer of `url` and its record: the attempt, its failure cause, telemetry and log.
  Downloader::Outcome attemptTransfer(const LadderRung& rung, LadderState& state, const std::string& url, int pass,
                                      unsigned long long expectedSize);
  // True (and logged) when a failed connect goes on to the next URL without the retry pause.
  static bool nextUrlAtOnce(const LadderRung& rung, const Downloader::Outcome& outcome, bool anotherUrl);
  Downloader::Outcome runTransport(const LadderRung& rung, LadderState& state, const std::string& url,
                                   unsigned long long expectedSize);
  // Why a transfer of the ladder failed.
  static FailureCause transferFailure(const LadderRung& rung, const std::string& url,
                                      const Downloader::Outcome& outcome);
  // True when the delivered file is the package; otherwise handles the file and the URL.
  bool acceptDeliveredFile(const LadderRung& rung, LadderState& state, const std::string& url,
                           unsigned long long expectedSize, const std::string& expectedMd5);

  std::vector<DownloadAttempt> attempts;
  std::atomic<bool> stopRequested{false};
  FailureCause causes[5];
  FailureStage lastFailedStage = FailureStage::None;
  FailureStage currentStage = FailureStage::None;
  int lastLoggedProgress = -1;
  // file_helper::packageBytesRead when the run began or its last transfer ended: what the
  // checks after the transfer read is counted from here.
  unsigned long long packageReadMark = 0;
};
