#include "controller/downloader_states.h"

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
