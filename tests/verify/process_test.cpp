#include "process_helper.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

int openDescriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  while (readdir(dir)) ++count;
  closedir(dir);
  return count;
}

struct RunCase {
  const char* name;
  std::string script;
  std::string output;
  int exitCode;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class Runner : public ::testing::TestWithParam<RunCase> {};

TEST_P(Runner, CapturesOutputAndStatus) {
  const RunCase& c = GetParam();
  std::string output = "stale";
  int exitCode = 99;
  ASSERT_TRUE(process_helper::ExecuteProcessWithOutput("/bin/sh", {"-c", c.script}, output, exitCode));
  EXPECT_EQ(c.output, output);
  EXPECT_EQ(c.exitCode, exitCode);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Runner,
    ::testing::Values(RunCase{"StdoutAndZero", "echo hello", "hello\n", 0},
                      RunCase{"StderrOnly", "echo oops >&2; exit 3", "oops\n", 3},
                      RunCase{"InterleavedInWriteOrder", "echo a; echo b >&2; echo c", "a\nb\nc\n", 0},
                      RunCase{"KilledBySignal9", "echo before; kill -9 $$", "before\n", 137},
                      RunCase{"KilledBySignal15", "kill -15 $$", "", 143},
                      RunCase{"StdinIsEmpty", "cat; echo done", "done\n", 0},
                      RunCase{"StdinIsDevNull", "readlink /proc/$$/fd/0", "/dev/null\n", 0},
                      // The capture pipe reaches the child on 1 and 2 only, its ends not at all.
                      RunCase{"PipeOnlyOnOutputs",
                              "p=$(readlink /proc/$$/fd/1); n=0; for f in /proc/$$/fd/*; do "
                              "[ \"$(readlink $f)\" = \"$p\" ] && n=$((n+1)); done; echo $n",
                              "2\n", 0}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(RunnerArguments, PassedVerbatimWithoutAShell) {
  std::string output;
  int exitCode = -1;
  ASSERT_TRUE(process_helper::ExecuteProcessWithOutput(
      "/usr/bin/printf", {"[%s]", "a b", "$HOME", "*", "", "'q'"}, output, exitCode));
  EXPECT_EQ("[a b][$HOME][*][]['q']", output);
  EXPECT_EQ(0, exitCode);
}

TEST(RunnerMissingProgram, ReportsNotStarted) {
  std::string output = "stale";
  int exitCode = 5;
  EXPECT_FALSE(process_helper::ExecuteProcessWithOutput("/nonexistent/program", {}, output, exitCode));
  EXPECT_EQ(-1, exitCode);
  EXPECT_EQ("", output);
  // No search along PATH: a bare name is not found either.
  EXPECT_FALSE(process_helper::ExecuteProcessWithOutput("sh", {"-c", "true"}, output, exitCode));
  EXPECT_EQ(-1, exitCode);
}

TEST(RunnerOutput, LargeOutputHasNoLimit) {
  std::string output;
  int exitCode = -1;
  ASSERT_TRUE(process_helper::ExecuteProcessWithOutput("/usr/bin/head", {"-c", "3000000", "/dev/zero"}, output,
                                                       exitCode));
  EXPECT_EQ(0, exitCode);
  EXPECT_EQ(3000000u, output.size());
}

TEST(RunnerResources, LeavesNoDescriptorsAndNoZombies) {
  const int before = openDescriptors();
  std::string output;
  int exitCode = -1;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(process_helper::ExecuteProcessWithOutput("/bin/sh", {"-c", "echo x; echo y >&2; exit 1"}, output,
                                                         exitCode));
    ASSERT_FALSE(process_helper::ExecuteProcessWithOutput("/nonexistent", {}, output, exitCode));
  }
  EXPECT_EQ(before, openDescriptors());
  errno = 0;
  EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG));
  EXPECT_EQ(ECHILD, errno);
}

}  // namespace
