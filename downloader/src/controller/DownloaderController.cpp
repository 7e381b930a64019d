#include "controller/DownloaderController.h"

#include "DownloaderUpdater.h"
#include "logger.h"
#include "teach_report.h"
#include "utils/file_helper.h"
#include "utils/string_helper.h"

namespace {

constexpr const char* kDownloadUrlFailed = "DOWNLOAD_URL_FAILED";
constexpr const char* kDownloadFailed = "DOWNLOAD_FAILED";
constexpr const char* kDownloadDiskSpace = "DOWNLOAD_DISK_SPACE_INSUFFICIENT";
constexpr const char* kInstallDiskSpace = "INSTALL_DISK_SPACE_INSUFFICIENT";
constexpr const char* kVerificationFailed = "PACKAGE_VERIFICATION_FAILED";
constexpr const char* kInstallFailed = "INSTALL_FAILED";
constexpr const char* kUserCancel = "USER_CANCEL_INSTALL";
constexpr const char* kAuthorizationUnavailable = "INSTALL_AUTHORIZATION_UNAVAILABLE";

std::string stageOfFailure(const std::string& code) {
  if (code == kDownloadFailed || code == kDownloadDiskSpace) return "download";
  if (code == kVerificationFailed) return "verification";
  return "install";
}

std::string reasonText(const std::string& code) {
  return downloaderExitReasonName(downloaderExitReasonFromFailureCode(code));
}

}  // namespace

const char* downloaderExitStageName(DownloaderExitStage stage) {
  switch (stage) {
    case DownloaderExitStage::Configuration: return "configuration";
    case DownloaderExitStage::Failure: return "failure";
  }
  return "unknown";
}

const char* downloaderExitReasonName(DownloaderExitReason reason) {
  static const char* const kNames[] = {
      "before_start",       "privacy_agreement_not_accepted",   "install_path_empty",
      "install_path_invalid_or_not_writable", "install_disk_space_insufficient", "download_url_failed",
      "download_failed",    "download_disk_space_insufficient", "package_verification_failed",
      "install_failed",     "install_cancelled",                "unknown_failure"};
  const int index = static_cast<int>(reason);
  if (index < 0 || index > static_cast<int>(DownloaderExitReason::UnknownFailure)) return "unknown_failure";
  return kNames[index];
}

DownloaderExitReason downloaderExitReasonFromFailureCode(const std::string& code) {
  if (code == kDownloadUrlFailed) return DownloaderExitReason::DownloadUrlFailed;
  if (code == kDownloadFailed) return DownloaderExitReason::DownloadFailed;
  if (code == kDownloadDiskSpace) return DownloaderExitReason::DownloadDiskSpaceInsufficient;
  if (code == kInstallDiskSpace) return DownloaderExitReason::InstallDiskSpaceInsufficient;
  if (code == kVerificationFailed) return DownloaderExitReason::PackageVerificationFailed;
  // Reported as an install failure: the reasons' names are fixed.
  if (code == kInstallFailed || code == kAuthorizationUnavailable) return DownloaderExitReason::InstallFailed;
  if (code == kUserCancel) return DownloaderExitReason::InstallCancelled;
  return DownloaderExitReason::UnknownFailure;
}

bool shouldShowInstallAuthorizationRetry(const std::string& code) { return code == kUserCancel; }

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
  std::string failureCode;
  updater->setUpdateInfo(file_helper::getAppdataDir() + "/" + "Lumora");

  auto report = TeachReport::getInstance();
  report->reportOsVersion(
      string_helper::getOperatingSystemVersion(string_helper::OperatingSystemVersionKind::KernelRelease));
  report->reportProcessType(1, true);
  configureHandlerCallbacks(failureCode);
  notify(DownloaderState::DownloadStarted, 0, "");

  if (updater->getDownloadInfo() != 0) {
    VLOG_ERROR("Failed to get download info");
    report->reportFinalResult(false, "download_url", "download_url_failed");
    report->reportLogFile(velto_log::get_log_path(), true);
    running.exchange(false);
    notify(DownloaderState::Failed, 0, kDownloadUrlFailed);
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
  if (failureCode.empty()) failureCode = kInstallFailed;
  report->reportFinalResult(false, stageOfFailure(failureCode), reasonText(failureCode));
  report->reportLogFile(velto_log::get_log_path(), true);
  running.exchange(false);
  notify(DownloaderState::Failed, 0, failureCode);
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
  std::string failureCode = kInstallFailed;
  configureHandlerCallbacks(failureCode);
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
  report->reportFinalResult(false, "install", reasonText(failureCode));
  report->reportLogFile(velto_log::get_log_path(), true);
  running.exchange(false);
  notify(DownloaderState::Failed, 0, failureCode);
}

void DownloaderController::configureHandlerCallbacks(std::string& failureCode) {
  updater->transferCallback = [this](unsigned long long received, unsigned long long total) {
    if (transferCallback) transferCallback(received, total);
  };
  updater->statusCallback = [this, &failureCode](UpdateStatus status, int value) {
    if (!stateCallback) return;
    switch (status) {
      case UpdateStatus::Progress:
        notify(DownloaderState::DownloadProgress, value, "");
        break;
      case UpdateStatus::DownloadCompleted:
        // Verification sends nothing when it fails, so the code is set before it runs.
        failureCode = kVerificationFailed;
        notify(DownloaderState::Verifying, value, "");
        break;
      case UpdateStatus::DownloadFailed:
        failureCode = kDownloadFailed;
        break;
      case UpdateStatus::VerificationPassed:
        failureCode = kVerificationFailed;
        notify(DownloaderState::Verifying, value, "");
        break;
      case UpdateStatus::Installing:
        failureCode = kInstallFailed;
        notify(DownloaderState::Installing, value, "");
        break;
      case UpdateStatus::InstallCancelled:
        failureCode = kUserCancel;
        break;
      case UpdateStatus::InstallFailed:
        failureCode = kInstallFailed;
        break;
      case UpdateStatus::InstallAuthorizationUnavailable:
        failureCode = kAuthorizationUnavailable;
        break;
      case UpdateStatus::DownloadDiskSpaceInsufficient:
        failureCode = kDownloadDiskSpace;
        break;
      case UpdateStatus::InstallDiskSpaceInsufficient:
        failureCode = kInstallDiskSpace;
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
