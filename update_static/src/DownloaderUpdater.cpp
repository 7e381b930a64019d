#include "DownloaderUpdater.h"

#include <filesystem>
#include <system_error>

#include "logger.h"
#include "macos_safe_process.h"
#include "pause.h"
#include "teach_report.h"
#include "utils/file_helper.h"
#include "utils/path_helper.h"
#include "utils/string_helper.h"

namespace {

constexpr const char* kPackageType = "deb";
constexpr int kConfigurationAttempts = 3;

}  // namespace

DownloaderUpdater::DownloaderUpdater() {
  versionInfo = machine_info::current();
  TeachReport::getInstance()->reportUpdateContext(versionInfo.platform, versionInfo.arch, getUpdaterVersion(), kPackageType);
}

DownloaderUpdater::~DownloaderUpdater() {
  try {
    cleanupDownloadedPackage();
  } catch (...) {
  }
}

int DownloaderUpdater::getDownloadInfo() {
  auto report = TeachReport::getInstance();
  int dnsUsed = 0;
  for (int attempt = 1; attempt <= kConfigurationAttempts; ++attempt) {
    downloadInfo = requestDownloadInfo(attempt == 1 ? true : dnsUsed == 0);
    if (attempt == 1) {
      dnsUsed = downloadInfo.dnsFallbackResult;
    } else if (attempt == 2) {
      dnsUsed |= downloadInfo.dnsFallbackResult;
    }
    reportDownloadInfo();
    report->reportDownloadUrlDnsFallbackResult(downloadInfo.dnsFallbackResult);
    report->reportDownloadUrlStatus(downloadInfo.errorCode);
    if (downloadInfo.errorCode == 0) {
      report->reportTargetVersion(downloadInfo.version);
      VLOG_INFO("get download url success,download info:");
      for (const auto& url : downloadInfo.urls) VLOG_INFO("exe url: %s", url.c_str());
      VLOG_INFO("exe md5: %s", downloadInfo.md5.c_str());
      if (downloadInfo.urls.empty()) {
        VLOG_ERROR("download url is empty.");
        return -1;
      }
      return 0;
    }
    engine_pause::pause(std::chrono::seconds(3));
  }
  VLOG_ERROR("get download url failed.");
  return -1;
}

download_info DownloaderUpdater::requestDownloadInfo(bool allowDnsFallback) {
  return urlService.getDownloadUrl(versionInfo, allowDnsFallback);
}

void DownloaderUpdater::reportDownloadInfo() {
  TeachReport::getInstance()->reportGetUrls(string_helper::join(downloadInfo.urls, ","), downloadInfo.md5,
                                            downloadInfo.size, string_helper::join(downloadInfo.subject, ","));
}

std::uint16_t DownloaderUpdater::startUpdate() {
  if (!preflightInstallDiskSpace()) return kFailure;
  std::uint16_t result = AbstractUpdater::startUpdate();
  if (result & kCacheDeferred) {
    cacheSavePending = false;
    result &= static_cast<std::uint16_t>(~kCacheDeferred);
  }
  if ((result & kSuccess) || !verifiedInstallerAvailable) cleanupDownloadedPackage();
  return result;
}

bool DownloaderUpdater::preflightInstallDiskSpace() {
  installDir.clear();
  if (hasInstallDiskSpace("/", downloadInfo.size)) {
    installDir = "/";
    return true;
  }
  notifyInstallDiskSpaceInsufficient("/");
  return false;
}

bool DownloaderUpdater::hasInstallDiskSpace(const std::string& dir, unsigned long long packageSize) const {
  if (dir.empty()) return false;
  return file_helper::getInstallDirWithSufficientSpace(dir, packageSize) == dir;
}

void DownloaderUpdater::notifyInstallDiskSpaceInsufficient(const std::string& dir) const {
  VLOG_ERROR("Install directory has insufficient free space: path=%s, packageSize=%llu", dir.c_str(),
             downloadInfo.size);
  if (statusCallback) statusCallback(UpdateStatus::InstallDiskSpaceInsufficient, 0);
}

bool DownloaderUpdater::InstallSetupPacket() {
  VLOG_INFO("install new version");
  auto report = TeachReport::getInstance();
  verifiedInstallerAvailable = false;
  report->reportInstallAttempted(true);
  if (!hasInstallDiskSpace("/", downloadInfo.size)) {
    notifyInstallDiskSpaceInsufficient("/");
    report->reportInstallStatus(false, InstallStatus::Failed);
    return false;
  }
  sendStatus(UpdateStatus::Installing, 95);
  const auto result = macos_safe_process::installVerifiedPackage(
      verifiedPackagePath, downloadInfo.size, downloadInfo.md5, downloadInfo.subject,
      [this] { sendStatus(UpdateStatus::Installing, 96); });

  using macos_safe_process::InstallOutcome;
  switch (result.outcome) {
    case InstallOutcome::Installed:
      VLOG_INFO("install new version success (pkg installed)");
      report->reportInstallStatus(true, InstallStatus::Installed);
      sendStatus(UpdateStatus::Installing, 100);
      return true;
    case InstallOutcome::Cancelled:
      verifiedInstallerAvailable = true;
      VLOG_WARN("install new version user cancel, osascript executed=%d, exitCode=%d, output=%s",
                result.executed ? 1 : 0, result.exitCode, result.output.c_str());
      sendStatus(UpdateStatus::InstallCancelled, 0);
      report->reportInstallStatus(false, InstallStatus::Cancelled);
      return false;
    case InstallOutcome::AuthorizationUnavailable:
      VLOG_ERROR("install new version impossible: %s", result.output.c_str());
      report->reportInstallStatus(false, InstallStatus::Failed);
      sendStatus(UpdateStatus::InstallAuthorizationUnavailable, 0);
      return false;
    case InstallOutcome::InvalidRequest:
      VLOG_ERROR("Cannot build verified macOS installer command");
      report->reportInstallStatus(false, InstallStatus::Failed);
      sendStatus(UpdateStatus::InstallFailed, 0);
      return false;
    default:
      verifiedInstallerAvailable = true;
      VLOG_ERROR("install new version failed, osascript executed=%d, exitCode=%d, output=%s",
                 result.executed ? 1 : 0, result.exitCode, result.output.c_str());
      report->reportInstallStatus(false, InstallStatus::Failed);
      sendStatus(UpdateStatus::InstallFailed, 0);
      return false;
  }
}

bool DownloaderUpdater::retryInstall() {
  if (!verifiedInstallerAvailable) {
    VLOG_WARN("No verified macOS installer is available for authorization retry");
    return false;
  }
  const bool ok = InstallSetupPacket();
  if (ok || !verifiedInstallerAvailable) cleanupDownloadedPackage();
  return ok;
}

void DownloaderUpdater::cleanupDownloadedPackage() {
  verifiedInstallerAvailable = false;
  if (packagePath.empty()) {
    removeRunDownloadFolder();
    return;
  }
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path_helper::pathFromUtf8(packagePath), ec);
  VLOG_INFO("Delete downloaded package: %s", packagePath.c_str());
  const bool deleted = !std::filesystem::exists(status) ||
                       file_helper::deleteFile(packagePath, file_helper::DeleteFileMode::MissingIsFailure);
  if (deleted) {
    packagePath.clear();
    verifiedPackagePath.clear();
    removeRunDownloadFolder();
  } else {
    VLOG_WARN("Failed to clean downloaded package: %s", packagePath.c_str());
  }
}

// Only the folder made for this run, and only once empty: never anything inside it.
void DownloaderUpdater::removeRunDownloadFolder() {
  if (runDownloadFolder.empty()) return;
  std::error_code ec;
  std::filesystem::remove(path_helper::pathFromUtf8(runDownloadFolder), ec);
  if (ec) VLOG_WARN("Failed to remove download folder: %s, error=%s", runDownloadFolder.c_str(), ec.message().c_str());
  runDownloadFolder.clear();
}

bool DownloaderUpdater::SaveCacheInfo() {
  VLOG_INFO("skip downloader package cache; package remains temporary");
  return true;
}
