// Installs in tests go into a throwaway copy of this machine (scripts/throwaway-system.sh: an
// overlay of / in a private mount namespace), where apt, dpkg and maintainer scripts act on a
// real system and nothing of the machine changes. A test program that installs calls
// enterThrowawaySystem from its main; its cases then check insideThrowawaySystem and skip
// otherwise. Under CTest every case is a process of its own and so gets a fresh copy; run
// directly, all cases share one copy, so a case removes what it installed.
#pragma once

#include <string>
#include <vector>

namespace test_support {

// Runs this program again inside a throwaway copy, with the same arguments, and never returns
// when it does so (the exit status is the copy's). Inside one, sets the machine's package
// sources aside (setAsideMachineSources) and returns. Returns at once when not root (the cases
// that install then skip) or when the program only lists its cases. Call first thing in main,
// before InitGoogleTest.
void enterThrowawaySystem(int argc, char** argv);

// Whether this process runs in a throwaway copy, the only place a test may install.
bool insideThrowawaySystem();
// Why a case that installs is skipped here.
const char* throwawaySystemSkipReason();

// ---- the state of the copy's package manager

// What `dpkg --audit` prints: empty when every package is in a sound state.
std::string dpkgAudit();
// `apt-get check`'s verdict; `output` receives what it printed.
bool aptCheckPasses(std::string* output = nullptr);
// dpkg's status of a package in three letters and its version, e.g. "ii 1.0"; empty when
// dpkg does not know it.
std::string packageState(const std::string& name);
// Purges the packages (those dpkg does not know are skipped), so that a later case in the same
// copy finds them absent. A failure to purge is a test failure.
void purgePackages(const std::vector<std::string>& names);

}  // namespace test_support

// In a case that installs (a test body or SetUp): skips it outside a throwaway copy.
#define LUMORA_SKIP_OUTSIDE_THROWAWAY_SYSTEM()             \
  do {                                                     \
    if (!test_support::insideThrowawaySystem())            \
      GTEST_SKIP() << test_support::throwawaySystemSkipReason(); \
  } while (0)
