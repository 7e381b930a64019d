// The controller's states and the manual-exit stage and reason: all that a front end needs to
// follow a run, without the engine behind the controller.
#pragma once

enum class DownloaderState : int {
  DownloadStarted = 1,
  DownloadProgress = 2,
  Verifying = 3,
  Installing = 4,
  Completed = 5,
  Failed = 6,
};

// The values of an Installing state: the password prompt opens right after the first; the
// second and anything above it mean the authorization was given.
constexpr int kInstallingBeforePasswordPrompt = 95;
constexpr int kInstallingAuthorized = 96;

// True for the state after which the password prompt opens: the window raises itself first,
// the terminal prints the request.
constexpr bool precedesPasswordPrompt(DownloaderState state, int value) {
  return state == DownloaderState::Installing && value == kInstallingBeforePasswordPrompt;
}

enum class DownloaderExitStage : int { Configuration = 0, Failure = 1 };

enum class DownloaderExitReason : int {
  BeforeStart = 0,
  PrivacyAgreementNotAccepted = 1,
  InstallPathEmpty = 2,
  InstallPathInvalidOrNotWritable = 3,
  InstallDiskSpaceInsufficient = 4,
  DownloadUrlFailed = 5,
  DownloadFailed = 6,
  DownloadDiskSpaceInsufficient = 7,
  PackageVerificationFailed = 8,
  InstallFailed = 9,
  InstallCancelled = 10,
  UnknownFailure = 11,
};

// Telemetry names: "configuration", "failure"; any other value is "unknown".
const char* downloaderExitStageName(DownloaderExitStage stage);
// Telemetry names such as "privacy_agreement_not_accepted"; out of range is "unknown_failure".
const char* downloaderExitReasonName(DownloaderExitReason reason);
