// Shell commands run as another local user (uid and gid 65534, no supplementary groups)
// through setpriv, for tests that play a local attacker. That needs root.
#pragma once

#include <sys/types.h>

#include <string>

namespace test_support {

inline constexpr uid_t kOtherUid = 65534;

// True when this process can run commands as the other user (root, and setpriv installed).
bool otherUserAvailable();
// Runs `shellCommand` with /bin/sh as the other user and waits for it; its exit status, or -1
// when it could not be run.
int runAsOtherUser(const std::string& shellCommand);

}  // namespace test_support
