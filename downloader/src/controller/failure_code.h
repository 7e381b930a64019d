// Why a run failed. The controller reports a code as its wire name, the text of a Failed state:
// front ends compare it, lumora-install prints it and support reads it, so a wire name never
// changes.
#pragma once

#include <string_view>

#include "controller/downloader_states.h"

enum class FailureCode {
  DownloadUrlFailed,              // "DOWNLOAD_URL_FAILED"
  DownloadFailed,                 // "DOWNLOAD_FAILED"
  DownloadDiskSpaceInsufficient,  // "DOWNLOAD_DISK_SPACE_INSUFFICIENT"
  InstallDiskSpaceInsufficient,   // "INSTALL_DISK_SPACE_INSUFFICIENT"
  PackageVerificationFailed,      // "PACKAGE_VERIFICATION_FAILED"
  InstallFailed,                  // "INSTALL_FAILED"
  UserCancelInstall,              // "USER_CANCEL_INSTALL"
  // Neither pkexec nor a polkit agent could ask for the password; reported to telemetry as an
  // install failure, whose reason names are fixed.
  InstallAuthorizationUnavailable,  // "INSTALL_AUTHORIZATION_UNAVAILABLE"
  // Any other text, the empty one included: a failure the front ends know nothing more about.
  // The controller never reports it; its wire name is the empty text.
  Unknown,
};

const char* toWire(FailureCode code);
// Exact, case-sensitive match of the whole text; anything else is Unknown.
FailureCode fromWire(std::string_view text);

DownloaderExitReason downloaderExitReasonFromFailureCode(FailureCode code);
// True only for a dismissed password prompt: the package is kept and the install may be retried.
bool shouldShowInstallAuthorizationRetry(FailureCode code);
