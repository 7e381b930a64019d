#include "controller/failure_code.h"

#include <iterator>

namespace {

struct Entry {
  FailureCode code;
  const char* wire;
  DownloaderExitReason reason;
};

constexpr Entry kEntries[] = {
    {FailureCode::DownloadUrlFailed, "DOWNLOAD_URL_FAILED", DownloaderExitReason::DownloadUrlFailed},
    {FailureCode::DownloadFailed, "DOWNLOAD_FAILED", DownloaderExitReason::DownloadFailed},
    {FailureCode::DownloadDiskSpaceInsufficient, "DOWNLOAD_DISK_SPACE_INSUFFICIENT",
     DownloaderExitReason::DownloadDiskSpaceInsufficient},
    {FailureCode::InstallDiskSpaceInsufficient, "INSTALL_DISK_SPACE_INSUFFICIENT",
     DownloaderExitReason::InstallDiskSpaceInsufficient},
    {FailureCode::PackageVerificationFailed, "PACKAGE_VERIFICATION_FAILED",
     DownloaderExitReason::PackageVerificationFailed},
    {FailureCode::InstallFailed, "INSTALL_FAILED", DownloaderExitReason::InstallFailed},
    {FailureCode::UserCancelInstall, "USER_CANCEL_INSTALL", DownloaderExitReason::InstallCancelled},
    {FailureCode::InstallAuthorizationUnavailable, "INSTALL_AUTHORIZATION_UNAVAILABLE",
     DownloaderExitReason::InstallFailed},
    {FailureCode::Unknown, "", DownloaderExitReason::UnknownFailure},
};

const Entry& entryOf(FailureCode code) {
  for (const Entry& entry : kEntries) {
    if (entry.code == code) return entry;
  }
  return kEntries[std::size(kEntries) - 1];
}

}  // namespace

const char* toWire(FailureCode code) { return entryOf(code).wire; }

FailureCode fromWire(std::string_view text) {
  for (const Entry& entry : kEntries) {
    if (text == entry.wire) return entry.code;
  }
  return FailureCode::Unknown;
}

DownloaderExitReason downloaderExitReasonFromFailureCode(FailureCode code) { return entryOf(code).reason; }

bool shouldShowInstallAuthorizationRetry(FailureCode code) { return code == FailureCode::UserCancelInstall; }
