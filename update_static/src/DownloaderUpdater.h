// DownloaderUpdater: the downloader's concrete updater. Fetches the configuration (three
// attempts), checks the install volume, installs with administrator authorization, keeps the
// verified package for an install retry after a cancelled or failed installation and deletes
// it otherwise. Worker thread only, except destruction (after the worker was joined).
#pragma once

#include <string>

#include "AbstractUpdater.h"
#include "install/macos_safe_process.h"
#include "install/package_plan.h"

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
  void notifyInstallDiskSpaceInsufficient(const std::string& dir);
  void keepConfigurationFailure();
  // The install report's cause as the install stage's failure.
  void keepInstallFailure();
  void reportDownloadInfo();
  void cleanupDownloadedPackage();
  void removeRunDownloadFolder();
  // The plan before the password prompt: false when the package cannot be installed (the
  // cause is then in installReport).
  bool planInstall();
  // Asks apt; tests replace it.
  virtual package_plan::Plan makeInstallPlan();
  void noticeActivity(const macos_safe_process::InstallActivity& activity);
  void notice(InstallNotice::Kind kind, const std::string& text, int count = 0) const;

  bool verifiedInstallerAvailable = false;

 private:
  // InstallSetupPacket's steps: the checks before the prompt (false once one failed and was
  // reported), the installation itself, and the reading of its outcome.
  bool readyToInstall();
  macos_safe_process::InstallResult runInstaller();
  bool finishInstall(const macos_safe_process::InstallResult& result);
};
