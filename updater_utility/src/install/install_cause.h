// Why an installation did not happen, as a value: from the root program's exit status, the
// package plan or the elevation program's own result to the engine, the front ends and
// telemetry. Never worked out from text a program printed.
#pragma once

#include <cstdint>

enum class InstallCause : std::uint8_t {
  None = 0,
  // The root program's own verdicts on the request and the staged copy (statuses 64 to 70).
  BadRequest,
  SourceProblem,
  SizeMismatch,
  Md5Mismatch,
  SignatureInvalid,
  SignerNotAllowed,
  Interrupted,
  // What the package manager made of the package (statuses 71 to 79).
  Dependency,
  Conflict,
  Architecture,
  LockTimeout,
  MaintainerScript,
  ConfigFile,
  DiskFull,
  PackageManager,
  NeedsRepair,
  // Around the root program.
  Dismissed,        // the password prompt was dismissed
  ElevationFailed,  // the elevation program failed before the root program ran
  Unknown,          // the root program ended with a status of no known meaning
  NotAllowed,       // the user may not administer this machine: an administrator must install it
  NoWayToAsk,       // nothing here can show a password prompt (no agent, no terminal)
  PromptTimedOut,   // nobody answered the password prompt in time; counts as dismissed
};

// The cause of a root program's exit status: None for 0, 64 to 79 their verdicts, anything
// else Unknown.
InstallCause installCauseFromRootStatus(int status);
// Telemetry's name of a cause, e.g. "dependency", "lock_timeout"; "none" for None.
const char* installCauseName(InstallCause cause);
// True for the causes found before the password prompt: the package cannot be installed as
// the system stands, so asking again cannot help.
bool isPlanCause(InstallCause cause);
