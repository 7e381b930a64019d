// package_plan: what installing a local package would do to the system, asked of apt before
// the password prompt (a simulation needs no privilege). The root program asks the same
// routine again as root before it installs.
#pragma once

#include <string>
#include <vector>

#include "install/install_cause.h"

namespace package_plan {

struct Plan {
  // False when apt could not be asked (not installed, a damaged package): the install goes
  // on and the root program judges for itself.
  bool made = false;
  // None when the package can be installed; else Architecture, Dependency or Conflict.
  InstallCause cause = InstallCause::None;
  std::string name;
  std::string version;
  std::string architecture;
  std::string nativeArchitecture;  // with Architecture
  std::string replacedVersion;     // the version installed now; empty when none is
  std::vector<std::string> extras;    // "name version" of each package apt would add for it
  std::vector<std::string> removals;  // with Conflict: installed packages in the way
  std::vector<std::string> unmet;     // apt's account of what it cannot satisfy
};

// Runs the plan routine for `packagePath` (absolute) against the system at `installRoot`.
// Blocking, a second or so; thread-safe.
Plan make(const std::string& installRoot, const std::string& packagePath);

// Reads the routine's output and status: exposed for the tests.
Plan parse(const std::string& output, int status);

// The names of a plan's packages, for a message: "a, b and 2 more" style lists are left to
// the front ends; this is every name, ", "-separated.
std::string joinedNames(const std::vector<std::string>& entries);

}  // namespace package_plan
