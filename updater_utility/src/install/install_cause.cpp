/*
 * Maps an exit status to a typed cause, then a cause to its telemetry name or plan group, by pure
 * functions that share no state.
 */
#include "install/install_cause.h"

InstallCause installCauseFromRootStatus(int status) {
  if (status == 0) return InstallCause::None;
  // Callers read Unknown as "not the root program's verdict", so a status of -1 or 126 must end
  // here.
  if (status < 64 || status > 79) return InstallCause::Unknown;
  // Relies on the enumerators from BadRequest to NeedsRepair standing in status order without
  // gaps: 71 gives 1 + 7 = 8, Dependency. Inserting or reordering one there shifts the meaning of
  // later statuses.
  return static_cast<InstallCause>(static_cast<int>(InstallCause::BadRequest) + (status - 64));
}

const char* installCauseName(InstallCause cause) {
  switch (cause) {
    case InstallCause::None: return "none";
    case InstallCause::BadRequest: return "bad_request";
    case InstallCause::SourceProblem: return "source";
    case InstallCause::SizeMismatch: return "size_mismatch";
    case InstallCause::Md5Mismatch: return "md5_mismatch";
    case InstallCause::SignatureInvalid: return "signature_invalid";
    case InstallCause::SignerNotAllowed: return "signer_not_allowed";
    case InstallCause::Interrupted: return "interrupted";
    case InstallCause::Dependency: return "dependency";
    case InstallCause::Conflict: return "conflict";
    case InstallCause::Architecture: return "architecture";
    case InstallCause::LockTimeout: return "lock_timeout";
    case InstallCause::MaintainerScript: return "maintainer_script";
    case InstallCause::ConfigFile: return "config_file";
    case InstallCause::DiskFull: return "disk_full";
    case InstallCause::PackageManager: return "package_manager";
    case InstallCause::NeedsRepair: return "needs_repair";
    case InstallCause::Dismissed: return "dismissed";
    case InstallCause::ElevationFailed: return "elevation_failed";
    case InstallCause::NotAllowed: return "not_allowed";
    case InstallCause::NoWayToAsk: return "no_way_to_ask";
    case InstallCause::PromptTimedOut: return "prompt_timed_out";
    case InstallCause::Unknown: break;
  }
  // Reached for Unknown and for a value outside the enumerators, so the result is never null.
  return "unknown";
}

// Root statuses 71 to 73 yield these causes too, so true does not prove that no prompt was shown.
bool isPlanCause(InstallCause cause) {
  return cause == InstallCause::Dependency || cause == InstallCause::Conflict || cause == InstallCause::Architecture;
}
