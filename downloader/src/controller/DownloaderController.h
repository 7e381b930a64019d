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
#include <optional>
#include <string>
#include <thread>

#include "AbstractUpdater.h"
#include "controller/downloader_states.h"
#include "controller/failure_code.h"

class DownloaderController {
 public:
  // (state, value, text): the text of a Failed state is the wire name of its FailureCode,
  // empty otherwise.
  using StateCallback = std::function<void(DownloaderState, int, const std::string&)>;
  using TransferCallback = std::function<void(unsigned long long received, unsigned long long total)>;
  using InstallNoticeCallback = std::function<void(const InstallNotice&)>;
  using InstallReportCallback = std::function<void(const InstallReport&)>;
  using FailureCauseCallback = std::function<void(const FailureCause&)>;
  using RetryCallback = std::function<void(int attempt)>;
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
  // The file at the log's path is no longer this process's log (another Lumora run replaced
  // it): reports from now on send no log file rather than that run's. Any thread.
  void withholdLog() { logWithheld.store(true); }

  bool isRunning() const { return running.load(); }
  // Why the last run or retry failed (kind Cancelled for a stopped one); kind None before a
  // failure and after a success. Any thread.
  FailureCause lastFailureCause() const;

  StateCallback stateCallback;
  // The package's bytes during the download, each time just before its DownloadProgress
  // state; called on the worker thread like stateCallback.
  TransferCallback transferCallback;
  // What the install step says while it works (other packages apt adds, a version replaced,
  // the wait for the package manager's lock, its current action); worker thread.
  InstallNoticeCallback installNoticeCallback;
  // Why the install failed or was cancelled, once, on the worker just before the Failed state;
  // not called when the cause is unknown.
  InstallReportCallback installReportCallback;
  // Why the run failed, as a value, once per failed run or retry, on the worker just before
  // the Failed state (after installReportCallback); also when nothing is known (kind None).
  FailureCauseCallback failureCauseCallback;
  // The download ladder begins another transfer after a failed one (attempt 2, 3, ...).
  // Worker thread.
  RetryCallback retryCallback;

 private:
  void runDownload();
  void runInstallRetry();
  void configureHandlerCallbacks();
  // Every run ends here and in this order: result and log to telemetry, then no longer
  // running, then the front ends told. No failure: it succeeded.
  void finishRun(std::optional<FailureCode> failure, const char* stage);
  // The one place that asks whether a front end listens: the run itself, and its telemetry,
  // go the same way either way.
  void notify(DownloaderState state, int value, const std::string& text) const;
  // The install report first, when the run ended in the install step with a known cause.
  void notifyFailed(FailureCode code);
  // The updater's account of why the run failed: kept for lastFailureCause and telemetry.
  void keepFailureCause();
  void forgetFailureCause();
  // The log file a report sends: the logger's, unless withheld.
  std::string reportedLog() const;

  UpdaterFactory factory;
  std::unique_ptr<AbstractUpdater> updater;
  std::thread worker;
  std::atomic<bool> running{false};
  std::atomic<bool> logWithheld{false};
  // The code the run ends with if it fails now. Written by the status handler, on the worker
  // and once on the installer's listener thread; read by the worker at the end of the run.
  std::atomic<FailureCode> failureCode{FailureCode::InstallFailed};
  mutable std::mutex causeMutex;
  FailureCause failureCause;  // guarded by causeMutex
  std::mutex exitMutex;
  bool manualExitRecorded = false;
  bool manualExitReported = false;
  DownloaderExitStage exitStage = DownloaderExitStage::Configuration;
  DownloaderExitReason exitReason = DownloaderExitReason::BeforeStart;
};
