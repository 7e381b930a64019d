// DownloaderUpdater: the downloader's concrete updater. Fetches the configuration (three
// attempts), checks the install volume, installs with administrator authorization, keeps the
// verified package for an install retry after a cancelled or failed installation and deletes
// it otherwise. Worker thread only, except destruction (after the worker was joined).
#pragma once

#include <string>

#include "AbstractUpdater.h"

class DownloaderUpdater : public AbstractUpdater {
 public:
  DownloaderUpdater();
  ~DownloaderUpdater() override;

  std::uint16_t startUpdate() override;
  int getDownloadInfo() override;
  bool InstallSetupPacket() override;
  bool SaveCacheInfo() override;

  bool retryInstall() override;
  virtual bool hasInstallDiskSpace(const std::string& dir, unsigned long long packageSize) const;

 protected:
  // One attempt at the configuration service; getDownloadInfo decides how many and with what.
  virtual download_info requestDownloadInfo(bool allowDnsFallback);
  bool preflightInstallDiskSpace();
  void notifyInstallDiskSpaceInsufficient(const std::string& dir) const;
  void reportDownloadInfo();
  void cleanupDownloadedPackage();
  void removeRunDownloadFolder();

  bool verifiedInstallerAvailable = false;
};
