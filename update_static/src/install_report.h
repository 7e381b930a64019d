// What the install step tells a front end beyond its status events: notices while it works
// (before and after the password prompt) and, after a failure, its cause as a value with the
// facts a person needs to act on it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "install/install_cause.h"

struct InstallNotice {
  enum class Kind : std::uint8_t {
    NeedsPackages,   // text: how many and which other packages apt installs (the names, "a, b"; `count` holds how many)
    Replaces,        // text: the installed version this install replaces
    WaitingForLock,  // another program holds the package manager's lock
    LockFree,        // the wait is over
    Action,          // text: what the package manager is doing now
  };
  Kind kind = Kind::Action;
  std::string text;
  int count = 0;  // NeedsPackages: how many
};

struct InstallReport {
  InstallCause cause = InstallCause::None;
  // For the cause's message: the dependency that cannot be met, the packages in the way, the
  // package's and the system's architectures.
  std::string detail;
  // The package manager's last lines of output, for a failure it reported itself.
  std::vector<std::string> lastLines;
  // The root program's exit status, -1 when it did not run.
  int rootStatus = -1;
};
