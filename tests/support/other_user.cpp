/*
 * Starts setpriv with options that switch uid and gid and then run /bin/sh, waits for that one
 * child, and folds spawn errors, wait errors and the exit code into a single int.
 */
#include "support/other_user.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace test_support {

namespace {
constexpr const char* kSetpriv = "/usr/bin/setpriv";
}

bool otherUserAvailable() { return geteuid() == 0 && access(kSetpriv, X_OK) == 0; }

int runAsOtherUser(const std::string& shellCommand) {
  const std::string uid = "--reuid=" + std::to_string(kOtherUid);
  const std::string gid = "--regid=" + std::to_string(kOtherUid);
  const char* argv[] = {kSetpriv, uid.c_str(), gid.c_str(), "--clear-groups", "/bin/sh", "-c", shellCommand.c_str(),
                        nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, kSetpriv, nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return -1;
  int status = 0;
  // A signal handler can interrupt the wait; only EINTR repeats it, so the child is still reaped.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // "exit 3" gives 3; a child ended by a signal has no exit code and gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace test_support
