/*
 * Drives an update through two phases: the first downloads the package and checks its size, MD5
 * and signature, the second installs it and saves the cache information. startUpdate runs both,
 * while executePhase2 runs the second alone after a separate first phase. The steps share one stop
 * flag, tested between them, and record why a stage failed in a slot per stage, from which
 * runFailureCause later picks the cause to report. Status values rise along the way: up to 85 for
 * the transfer, 90 once verified, 95 before the install.
 */
#include "AbstractUpdater.h"

#include <algorithm>
#include <chrono>
#include <iterator>

#include "build_info.h"
#include "fs/file_helper.h"
#include "log/logger.h"
#include "teach_report.h"

// Both helpers get the address of the same flag that stopUpdate sets, so one request reaches them
// and the phase checks alike.
AbstractUpdater::AbstractUpdater() {
  downloader.followStop(&stopRequested);
  urlService.followStop(&stopRequested);
}
AbstractUpdater::~AbstractUpdater() = default;

void AbstractUpdater::sendStatus(UpdateStatus status, int value) {
  if (statusCallback) statusCallback(status, value);
}

std::uint16_t AbstractUpdater::startUpdate() {
  if (!executePhase1()) return kFailure;
  sendStatus(UpdateStatus::Progress, 95);
  // Tested after the status callback, so a stop requested from within that callback still prevents
  // the install. This is also why phase 2 is told not to test again.
  if (stopRequested.load()) return kFailure;
  return runPhase2From(false);
}

std::uint16_t AbstractUpdater::executePhase2() { return runPhase2From(true); }

std::uint16_t AbstractUpdater::runPhase2From(bool checkStop) {
  if (checkStop && stopRequested.load()) return kFailure;
  if (!InstallSetupPacket()) {
    // Only a failed install removes the metadata; a stop before the install leaves it in place.
    cleanupInstallMetadataOnFailure();
    return kFailure;
  }
  // Once the package is installed the result is a success whatever happens to the cache. The
  // kCacheDeferred bit tells the caller that saving is still owed, so results must be tested by
  // bit and not compared with kSuccess.
  if (SaveCacheInfo()) return cacheSavePending ? (kSuccess | kCacheDeferred) : kSuccess;
  VLOG_WARN("SaveCacheInfo failed, will retry after UI exits");
  cacheSavePending = true;
  return kSuccess | kCacheDeferred;
}

void AbstractUpdater::keepFailure(FailureCause cause) {
  const auto index = static_cast<std::size_t>(cause.stage);
  // Index 0 and values past the array are dropped, leaving lastFailedStage as it was. A second
  // failure of the same stage replaces the first.
  if (index == 0 || index >= std::size(causes)) return;
  lastFailedStage = cause.stage;
  causes[index] = std::move(cause);
}

const FailureCause& AbstractUpdater::failureCause(FailureStage stage) const {
  // Static, because the method returns a reference that must stay valid for a stage without a
  // slot.
  static const FailureCause kNone;
  const auto index = static_cast<std::size_t>(stage);
  return index < std::size(causes) ? causes[index] : kNone;
}

FailureCause AbstractUpdater::runFailureCause() const {
  // A stop outranks any stored cause, since interrupted work may have recorded a misleading one.
  // During the install the stored cause is reported instead.
  if (stopRequested.load() && currentStage != FailureStage::Install) {
    FailureCause cancelled;
    // A stop before any stage was entered is reported under Configuration, so the cause always
    // names a real stage.
    cancelled.stage = currentStage == FailureStage::None ? FailureStage::Configuration : currentStage;
    cancelled.kind = FailureKind::Cancelled;
    return cancelled;
  }
  return failureCause(lastFailedStage);
}

FailureCause AbstractUpdater::diskSpaceCause(FailureStage stage, const std::string& folder,
                                             unsigned long long needed) {
  FailureCause cause;
  cause.stage = stage;
  cause.kind = FailureKind::DiskSpace;
  cause.neededBytes = needed;
  cause.folder = folder;
  std::string measured;
  // The folder asked about is replaced by the measured one only if the measurement succeeded;
  // otherwise the caller's folder stays.
  if (file_helper::freeSpaceOf(folder, cause.freeBytes, measured)) cause.folder = measured;
  return cause;
}

void AbstractUpdater::stopUpdate() {
  // The flag is set before the transfer is told to stop, so code that resumes because of
  // stopDownload already sees the request.
  stopRequested.exchange(true);
  downloader.stopDownload();
}

void AbstractUpdater::setUpdateInfo(const std::string& dir) { updateInfoDir = dir; }

std::string AbstractUpdater::getUpdaterVersion() { return build_info::version(); }

bool AbstractUpdater::executePhase1() {
  const auto started = std::chrono::steady_clock::now();
  // Taken before the download, so the difference logged after verification also includes package
  // bytes read during it.
  packageReadMark = file_helper::packageBytesRead();
  if (!downloadPackageFile()) return false;
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // Whole milliseconds, rounded down: 1,999,999 ns gives 1.
  const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000000);
  TeachReport::getInstance()->reportDownloadDuration(ms);
  VLOG_INFO("Download completed in %d ms", ms);
  if (stopRequested.load()) return false;
  if (!fileIntegrityVerification()) return false;
  // A stop that arrives during verification turns even a passed check into false, so no install
  // follows.
  return !stopRequested.load();
}

bool AbstractUpdater::downloadPackageFile() {
  enterStage(FailureStage::Download);
  const bool ok = downloadWithRetry(downloadInfo.urls, downloadInfo.size, downloadInfo.md5, false);
  if (ok) {
    sendStatus(UpdateStatus::DownloadCompleted, 85);
    return true;
  }
  VLOG_ERROR("Download failed after all retries");
  // A lack of disk space keeps its own status, so the general failure neither overwrites it nor is
  // sent on top of it.
  if (lastDownloadStatus != UpdateStatus::DownloadDiskSpaceInsufficient) {
    lastDownloadStatus = UpdateStatus::DownloadFailed;
    sendStatus(UpdateStatus::DownloadFailed, 0);
  }
  return false;
}

bool AbstractUpdater::fileIntegrityVerification() {
  enterStage(FailureStage::Verification);
  verifiedPackagePath = packagePath;
  auto report = TeachReport::getInstance();
  // A stop ends the reading of the package at its next block.
  const file_helper::ScopedReadStop readStop(&stopRequested);
  // The cheaper identity check runs first and the signature is examined only for a file whose size
  // and MD5 match.
  const auto verify = [&] {
    if (!file_helper::is_same_file(verifiedPackagePath, downloadInfo.size, downloadInfo.md5)) {
      VLOG_ERROR("Full package MD5/size verification failed");
      report->reportFullPackageMd5Status(false);
      FailureCause cause;
      cause.stage = FailureStage::Verification;
      cause.expectedSize = downloadInfo.size;
      cause.actualSize = file_helper::getFileSize(verifiedPackagePath);
      // The size decides the kind: 990 bytes where 1000 were expected is a SizeMismatch, 1000 with
      // another digest an Md5Mismatch. A read cut short by a stop can land here too, and
      // runFailureCause then reports Cancelled.
      cause.kind = cause.actualSize == cause.expectedSize ? FailureKind::Md5Mismatch : FailureKind::SizeMismatch;
      keepFailure(cause);
      return false;
    }
    report->reportFullPackageMd5Status(true);
    if (!file_helper::isVaildSignature(verifiedPackagePath, downloadInfo.subject,
                                       file_helper::SignatureVerificationMode::SecurityFramework)) {
      VLOG_ERROR("Full package signature verification failed");
      report->reportSignatureStatus(false);
      FailureCause cause;
      cause.stage = FailureStage::Verification;
      cause.kind = FailureKind::SignatureInvalid;
      keepFailure(cause);
      return false;
    }
    report->reportSignatureStatus(true);
    return true;
  };
  const bool passed = verify();
  // What the checks cost in reads: the transports hash as they write, so this stays at most
  // one package's worth (the signature) however many checks ran.
  VLOG_INFO("Package bytes read after the transfer: %llu (package size %llu)",
            file_helper::packageBytesRead() - packageReadMark, downloadInfo.size);
  if (passed) sendStatus(UpdateStatus::VerificationPassed, 90);
  return passed;
}

void AbstractUpdater::onDownloadProgress(double percent) {
  // Integer division rounds down to tens, so 47.9 becomes 40 and the log gets a line only when the
  // ten changes, in either direction.
  const int decile = static_cast<int>(percent) / 10 * 10;
  if (decile != lastLoggedProgress) {
    lastLoggedProgress = decile;
    VLOG_INFO("Download progress: %d%%", decile);
  }
  if (transferCallback && downloadInfo.size > 0) {
    const double share = std::clamp(percent, 0.0, 100.0) / 100.0;
    transferCallback(static_cast<unsigned long long>(share * static_cast<double>(downloadInfo.size)),
                     downloadInfo.size);
  }
  // Scales the transfer to the first 85 points of the whole run: 50 percent is sent as 42.
  sendStatus(UpdateStatus::Progress, static_cast<int>(percent * 0.85));
}

void AbstractUpdater::cleanupInstallMetadataOnFailure() {
  // A failed deletion is only logged, as the caller returns kFailure either way.
  if (!file_helper::deleteUpdateInfoFile(updateInfoDir)) {
    VLOG_ERROR("Failed to delete updateinfo.json after install failure");
  }
}
