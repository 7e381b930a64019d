#include "controller/DownloaderController.h"

#include <chrono>

#include "DownloaderUpdater.h"
#include "logger.h"
#include "teach_report.h"
#include "utils/file_helper.h"
#include "utils/string_helper.h"

namespace {

constexpr std::chrono::milliseconds kStoppedRunUploadLimit{1000};

// The stage text of a failed run's telemetry.
const char* stageOfFailure(FailureCode code) {
  switch (code) {
    case FailureCode::DownloadFailed:
    case FailureCode::DownloadDiskSpaceInsufficient: return "download";
    case FailureCode::PackageVerificationFailed: return "verification";
    case FailureCode::DownloadUrlFailed:
    case FailureCode::InstallDiskSpaceInsufficient:
    case FailureCode::InstallFailed:
    case FailureCode::InstallAuthorizationUnavailable:
    case FailureCode::UserCancelInstall:
    case FailureCode::Unknown: break;
  }
  return "install";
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

  auto report = TeachReport::getInstance();
  report->reportOsVersion(
      string_helper::getOperatingSystemVersion(string_helper::OperatingSystemVersionKind::KernelRelease));
  report->reportProcessType(1, true);
  configureHandlerCallbacks();
  notify(DownloaderState::DownloadStarted, 0, "");

  if (updater->getDownloadInfo() != 0) {
    VLOG_ERROR("Failed to get download info");
    keepFailureCause();
    report->reportFinalResult(false, "download_url", "download_url_failed");
    report->reportLogFile(velto_log::get_log_path(), true);
    running.exchange(false);
    notifyFailed(FailureCode::DownloadUrlFailed);
    return;
  }

  if (updater->startUpdate() & AbstractUpdater::kSuccess) {
    VLOG_INFO("Download and install completed successfully");
    notify(DownloaderState::Completed, 100, "");
    report->reportFinalResult(true, "completed", "");
    report->reportLogFile("", true);
    running.exchange(false);
    return;
  }

  VLOG_ERROR("Download or install failed");
  keepFailureCause();
  const FailureCode code = failureCode.load();
  report->reportFinalResult(false, stageOfFailure(code), reasonText(code));
  report->reportLogFile(velto_log::get_log_path(), true);
  running.exchange(false);
  notifyFailed(code);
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
  auto report = TeachReport::getInstance();
  if (updater->retryInstall()) {
    VLOG_INFO("Install authorization retry completed successfully");
    report->reportFinalResult(true, "completed", "");
    report->reportLogFile("", true);
    running.exchange(false);
    notify(DownloaderState::Completed, 100, "");
    return;
  }
  VLOG_ERROR("Install authorization retry failed");
  keepFailureCause();
  const FailureCode code = failureCode.load();
  report->reportFinalResult(false, "install", reasonText(code));
  report->reportLogFile(velto_log::get_log_path(), true);
  running.exchange(false);
  notifyFailed(code);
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
  auto report = TeachReport::getInstance();
  report->reportOsVersion(
      string_helper::getOperatingSystemVersion(string_helper::OperatingSystemVersionKind::KernelRelease));
  report->reportProcessType(1, true);
  report->reportDownloaderExit("manual", stageText, reasonName);
  report->reportLogFile(velto_log::get_log_path(), true);
}
