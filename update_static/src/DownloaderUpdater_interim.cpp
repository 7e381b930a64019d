/*
 * Defines the updater so that no update can go through: startUpdate, the configuration fetch, the
 * install and the retry each report failure at once, without touching the network, a package or
 * the disk.
 */
#include "DownloaderUpdater.h"

#include "logger.h"

// Interim: the configuration fetch and the installation arrive with the installer work.
DownloaderUpdater::DownloaderUpdater() = default;
DownloaderUpdater::~DownloaderUpdater() = default;
std::uint16_t DownloaderUpdater::startUpdate() { return kFailure; }
int DownloaderUpdater::getDownloadInfo() {
  VLOG_ERROR("get download url failed.");
  return -1;
}
bool DownloaderUpdater::InstallSetupPacket() { return false; }
bool DownloaderUpdater::SaveCacheInfo() { return true; }
bool DownloaderUpdater::retryInstall() {
  VLOG_WARN("No verified macOS installer is available for authorization retry");
  return false;
}
// False for every directory and size, so no caller can take the space check as passed.
bool DownloaderUpdater::hasInstallDiskSpace(const std::string&, unsigned long long) const { return false; }
bool DownloaderUpdater::preflightInstallDiskSpace() { return false; }
void DownloaderUpdater::notifyInstallDiskSpaceInsufficient(const std::string&) const {}
void DownloaderUpdater::reportDownloadInfo() {}
void DownloaderUpdater::cleanupDownloadedPackage() {}
