// DownloaderController: runs one download-and-install run (or an install-authorization retry)
// on a worker thread, turns engine events into window states and a failure code, reports the
// outcome to telemetry and keeps the manual-exit bookkeeping.
//
// Public operations are called on the main thread. stateCallback is called on the worker
// (and once, for Installing 96, on the installer's listener thread); the owner hops to its
// own thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "AbstractUpdater.h"

enum class DownloaderState : int {
  DownloadStarted = 1,
  DownloadProgress = 2,
  Verifying = 3,
  Installing = 4,
  Completed = 5,
  Failed = 6,
};

enum class DownloaderExitStage : int { Configuration = 0, Failure = 1 };

enum class DownloaderExitReason : int {
  BeforeStart = 0,
  PrivacyAgreementNotAccepted = 1,
  InstallPathEmpty = 2,
  InstallPathInvalidOrNotWritable = 3,
  InstallDiskSpaceInsufficient = 4,
  DownloadUrlFailed = 5,
  DownloadFailed = 6,
  DownloadDiskSpaceInsufficient = 7,
  PackageVerificationFailed = 8,
  InstallFailed = 9,
  InstallCancelled = 10,
  UnknownFailure = 11,
};

const char* downloaderExitStageName(DownloaderExitStage stage);
const char* downloaderExitReasonName(DownloaderExitReason reason);
DownloaderExitReason downloaderExitReasonFromFailureCode(const std::string& failureCode);
bool shouldShowInstallAuthorizationRetry(const std::string& failureCode);

class DownloaderController {
 public:
  using StateCallback = std::function<void(DownloaderState, int, const std::string&)>;
  using TransferCallback = std::function<void(unsigned long long received, unsigned long long total)>;
  // Makes the engine of a run; the default makes a DownloaderUpdater.
  using UpdaterFactory = std::function<std::unique_ptr<AbstractUpdater>()>;

  DownloaderController();
  explicit DownloaderController(UpdaterFactory factory);
  ~DownloaderController();
  DownloaderController(const DownloaderController&) = delete;
  DownloaderController& operator=(const DownloaderController&) = delete;

  // Starts a run unless one is in progress. The install path is not used.
  void startDownload(const std::string& installPath);
  // Runs the installer again on the package of the last run.
  void retryInstall();
  void recordManualExit(DownloaderExitStage stage, DownloaderExitReason reason);
  // Stops any work, joins the worker and reports a recorded manual exit, once.
  void shutdown();

  bool isRunning() const { return running.load(); }

  StateCallback stateCallback;
  // The package's bytes during the download, each time just before its DownloadProgress
  // state; called on the worker thread like stateCallback.
  TransferCallback transferCallback;

 private:
  void runDownload();
  void runInstallRetry();
  void configureHandlerCallbacks(std::string& failureCode);
  void notify(DownloaderState state, int value, const std::string& text) const;

  UpdaterFactory factory;
  std::unique_ptr<AbstractUpdater> updater;
  std::thread worker;
  std::atomic<bool> running{false};
  std::mutex exitMutex;
  bool manualExitRecorded = false;
  bool manualExitReported = false;
  DownloaderExitStage exitStage = DownloaderExitStage::Configuration;
  DownloaderExitReason exitReason = DownloaderExitReason::BeforeStart;
};
