#include "controller/DownloaderController.h"

#include <chrono>

#include "DownloaderUpdater.h"
#include "fs/file_helper.h"
#include "log/logger.h"
#include "teach_report.h"
#include "utils/string_helper.h"

namespace {

constexpr std::chrono::milliseconds kStoppedRunUploadLimit{1000};

// The stage text of a failed run's telemetry.
const char* stageOfFailure(FailureCode code) {
  switch (code) {
    case FailureCode::DownloadFailed:
    case FailureCode::DownloadDiskSpaceInsufficient: return "download";
    case FailureCode::PackageVerificationFailed: return "verification";
    case FailureCode::DownloadUrlFailed: return "download_url";
    case FailureCode::InstallDiskSpaceInsufficient:
    case FailureCode::InstallFailed:
    case FailureCode::InstallAuthorizationUnavailable:
    case FailureCode::UserCancelInstall:
    case FailureCode::Unknown: break;
  }
  return "install";
}

// What every record says of the machine and the process, a run's or a closed window's.
void reportMachine() {
  auto report = TeachReport::getInstance();
  report->reportOsVersion(
      string_helper::getOperatingSystemVersion(string_helper::OperatingSystemVersionKind::KernelRelease));
  report->reportProcessType(1, true);
}

std::string reasonText(FailureCode code) {
  return downloaderExitReasonName(downloaderExitReasonFromFailureCode(code));
}

}  // namespace

DownloaderController::DownloaderController()
    : DownloaderController([] { return std::unique_ptr<AbstractUpdater>(new DownloaderUpdater()); }) {}

DownloaderController::DownloaderController(UpdaterFactory updaterFactory)
    : factory(std::move(updaterFactory)), updater(factory()) {}

DownloaderController::~DownloaderController() {
  try {
    shutdown();
  } catch (...) {
  }
}

void DownloaderController::notify(DownloaderState state, int value, const std::string& text) const {
  if (stateCallback) stateCallback(state, value, text);
}

void DownloaderController::notifyFailed(FailureCode code) {
  const bool installStep = code == FailureCode::InstallFailed || code == FailureCode::UserCancelInstall;
  if (installStep && installReportCallback && updater && updater->lastInstallReport().cause != InstallCause::None) {
    installReportCallback(updater->lastInstallReport());
  }
  FailureCause cause;
  {
    std::lock_guard<std::mutex> lock(causeMutex);
    cause = failureCause;
  }
  if (failureCauseCallback) failureCauseCallback(cause);
  notify(DownloaderState::Failed, 0, toWire(code));
}

FailureCause DownloaderController::lastFailureCause() const {
  std::lock_guard<std::mutex> lock(causeMutex);
  return failureCause;
}

void DownloaderController::keepFailureCause() {
  FailureCause cause = updater ? updater->runFailureCause() : FailureCause{};
  if (cause.known()) {
    VLOG_ERROR("Failure cause: stage=%s, kind=%s, http=%d, curl=%d, qt=%d", failureStageName(cause.stage),
               failureKindName(cause.kind), cause.httpStatus, cause.curlCode, cause.qtCode);
  }
  TeachReport::getInstance()->reportFailureCause(cause);
  std::lock_guard<std::mutex> lock(causeMutex);
  failureCause = std::move(cause);
}

void DownloaderController::forgetFailureCause() {
  std::lock_guard<std::mutex> lock(causeMutex);
  failureCause = FailureCause{};
}

void DownloaderController::startDownload(const std::string& /*installPath*/) {
  if (running.load()) {
    VLOG_WARN("Download already in progress");
    return;
  }
  if (worker.joinable()) worker.join();
  // The old updater deletes its package; the new one is made here rather than on the worker
  // so that shutdown() on this thread never races with the assignment.
  updater.reset();
  updater = factory();
  running.exchange(true);
  worker = std::thread(&DownloaderController::runDownload, this);
}

void DownloaderController::runDownload() {
  // A run that fails without saying why failed in the installation.
  failureCode.store(FailureCode::InstallFailed);
  forgetFailureCause();
  updater->setUpdateInfo(file_helper::getAppdataDir() + "/" + "Lumora");

  reportMachine();
  configureHandlerCallbacks();
  notify(DownloaderState::DownloadStarted, 0, "");

  if (updater->getDownloadInfo() != 0) {
    VLOG_ERROR("Failed to get download info");
    finishRun(FailureCode::DownloadUrlFailed, stageOfFailure(FailureCode::DownloadUrlFailed));
    return;
  }

  if (updater->startUpdate() & AbstractUpdater::kSuccess) {
    VLOG_INFO("Download and install completed successfully");
    finishRun(std::nullopt, "completed");
    return;
  }

  VLOG_ERROR("Download or install failed");
  const FailureCode code = failureCode.load();
  finishRun(code, stageOfFailure(code));
}

void DownloaderController::retryInstall() {
  if (running.load()) {
    VLOG_WARN("Downloader is still busy; ignore install authorization retry");
    return;
  }
  if (!updater) {
    VLOG_WARN("No downloader handler is available for install authorization retry");
    return;
  }
  if (worker.joinable()) worker.join();
  running.exchange(true);
  worker = std::thread(&DownloaderController::runInstallRetry, this);
}

void DownloaderController::runInstallRetry() {
  failureCode.store(FailureCode::InstallFailed);
  forgetFailureCause();
  configureHandlerCallbacks();
  if (updater->retryInstall()) {
    VLOG_INFO("Install authorization retry completed successfully");
    finishRun(std::nullopt, "completed");
    return;
  }
  VLOG_ERROR("Install authorization retry failed");
  finishRun(failureCode.load(), "install");
}

void DownloaderController::finishRun(std::optional<FailureCode> failure, const char* stage) {
  auto report = TeachReport::getInstance();
  if (failure) {
    keepFailureCause();
    report->reportFinalResult(false, stage, reasonText(*failure));
    report->reportLogFile(reportedLog(), true);
  } else {
    report->reportFinalResult(true, stage, "");
    report->reportLogFile("", true);
  }
  // Only now may a front end start the next run: told while still running, it would be refused.
  running.exchange(false);
  if (failure) {
    notifyFailed(*failure);
  } else {
    notify(DownloaderState::Completed, 100, "");
  }
}

void DownloaderController::configureHandlerCallbacks() {
  updater->transferCallback = [this](unsigned long long received, unsigned long long total) {
    if (transferCallback) transferCallback(received, total);
  };
  updater->installNoticeCallback = [this](const InstallNotice& notice) {
    if (installNoticeCallback) installNoticeCallback(notice);
  };
  updater->retryCallback = [this](int attempt) {
    VLOG_WARN("Download attempt failed; resuming with attempt %d", attempt);
    if (retryCallback) retryCallback(attempt);
  };
  updater->statusCallback = [this](UpdateStatus status, int value) {
    switch (status) {
      case UpdateStatus::Progress:
        notify(DownloaderState::DownloadProgress, value, "");
        break;
      case UpdateStatus::DownloadCompleted:
        // Verification sends nothing when it fails, so the code is set before it runs.
        failureCode.store(FailureCode::PackageVerificationFailed);
        notify(DownloaderState::Verifying, value, "");
        break;
      case UpdateStatus::DownloadFailed:
        failureCode.store(FailureCode::DownloadFailed);
        break;
      case UpdateStatus::VerificationPassed:
        failureCode.store(FailureCode::PackageVerificationFailed);
        notify(DownloaderState::Verifying, value, "");
        break;
      case UpdateStatus::Installing:
        failureCode.store(FailureCode::InstallFailed);
        notify(DownloaderState::Installing, value, "");
        break;
      case UpdateStatus::InstallCancelled:
        failureCode.store(FailureCode::UserCancelInstall);
        break;
      case UpdateStatus::InstallFailed:
        failureCode.store(FailureCode::InstallFailed);
        break;
      case UpdateStatus::InstallAuthorizationUnavailable:
        failureCode.store(FailureCode::InstallAuthorizationUnavailable);
        break;
      case UpdateStatus::DownloadDiskSpaceInsufficient:
        failureCode.store(FailureCode::DownloadDiskSpaceInsufficient);
        break;
      case UpdateStatus::InstallDiskSpaceInsufficient:
        failureCode.store(FailureCode::InstallDiskSpaceInsufficient);
        break;
    }
  };
}

std::string DownloaderController::reportedLog() const {
  return logWithheld.load() ? std::string() : velto_log::get_log_path();
}

void DownloaderController::recordManualExit(DownloaderExitStage stage, DownloaderExitReason reason) {
  std::lock_guard<std::mutex> lock(exitMutex);
  if (manualExitRecorded || manualExitReported) return;
  exitStage = stage;
  exitReason = reason;
  manualExitRecorded = true;
}

void DownloaderController::shutdown() {
  // A stopped run ends within a second: its last reports do not wait on a slow telemetry
  // service. (The install step, which no stop ends, keeps its own pace.)
  if (running.load()) TeachReport::getInstance()->limitUploadTime(kStoppedRunUploadLimit);
  if (updater) updater->stopUpdate();
  running.exchange(false);
  if (worker.joinable()) worker.join();

  DownloaderExitStage stage;
  DownloaderExitReason reason;
  {
    std::lock_guard<std::mutex> lock(exitMutex);
    if (!manualExitRecorded || manualExitReported) return;
    stage = exitStage;
    reason = exitReason;
    manualExitReported = true;
  }
  const std::string stageText = downloaderExitStageName(stage);
  const std::string reasonName = downloaderExitReasonName(reason);
  VLOG_WARN("Downloader manually closed: stage=%s, reason=%s", stageText.c_str(), reasonName.c_str());
  reportMachine();
  auto report = TeachReport::getInstance();
  report->reportDownloaderExit("manual", stageText, reasonName);
  report->reportLogFile(reportedLog(), true);
}
