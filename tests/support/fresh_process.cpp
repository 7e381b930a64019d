#include "support/fresh_process.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "logger.h"

extern char** environ;

namespace test_support {

bool ranInFreshProcess() {
  static std::atomic<int> cases{0};
  // Something else may have set the log up already (a write before any set-up does).
  if (cases++ == 0 && velto_log::get_log_path().empty()) return false;

  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  std::string program = "/proc/self/exe";
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  char* argv[] = {program.data(), filter.data(), nullptr};
  pid_t pid = -1;
  // Standard output and error are shared, so the child's report shows in this one's.
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
    ADD_FAILURE() << "could not start a fresh process for this case";
    return true;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the case failed in its fresh process (see above)";
  return true;
}

}  // namespace test_support
