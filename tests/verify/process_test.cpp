/*
 * Checks process_helper::run and ExecuteProcessWithOutput against real programs: what is captured,
 * the exit code, and what a child inherits. The table tests turn each row into Options, run it and
 * compare the fields of Result. Cases that need closed standard descriptors or an empty /dev go
 * through a separate probe program, itself started by the runner, which leaves its findings in
 * files under a temporary prefix. The signal test changes the test process's own state and puts it
 * back; the resource test expects that process to have no children left.
 */
#include "install/process_helper.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

using process_helper::Options;
using process_helper::Result;

// The count includes the entries "." and ".." and the descriptor opendir itself uses, so only the
// difference between two calls means something.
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
  // No value gives the child /dev/null as standard input, while an empty string gives it a pipe
  // with nothing in it.
  std::optional<std::string> input;
  bool separateError;
  std::string output;
  std::string error;
  // A child killed by a signal reports 128 plus its number: 128 + 9 = 137, 128 + 15 = 143.
  int exitCode;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class Runner : public ::testing::TestWithParam<RunCase> {};

TEST_P(Runner, CapturesOutputAndStatus) {
  const RunCase& c = GetParam();
  Options options;
  options.argv = {"/bin/sh", "-c", c.script};
  options.input = c.input;
  options.separateError = c.separateError;
  Result result;
  result.output = result.error = "stale";
  ASSERT_TRUE(process_helper::run(options, result));
  EXPECT_EQ(c.output, result.output);
  EXPECT_EQ(c.error, result.error);
  EXPECT_EQ(c.exitCode, result.exitCode);
}

// The pipe an output goes to must reach the child on exactly `count` descriptors.
std::string pipeCount(int fd) {
  // A pipe's link in /proc reads as its type and inode, so equal links mean the same pipe. $$
  // stays the id of the main shell inside $(...), so the pipes of the command substitutions are
  // not counted. With both outputs on one pipe the script prints 2, with separate pipes 1 each.
  return "p=$(readlink /proc/$$/fd/" + std::to_string(fd) +
         "); n=0; for f in /proc/$$/fd/*; do [ \"$(readlink $f)\" = \"$p\" ] && n=$((n+1)); done; echo $n";
}

// In the last row only the final echo of the second script goes to standard error, so each count
// comes back on the stream it describes; the input adds a third pipe, which neither count may
// include.
INSTANTIATE_TEST_SUITE_P(
    Table, Runner,
    ::testing::Values(
        RunCase{"StdoutAndZero", "echo hello", {}, false, "hello\n", "", 0},
        RunCase{"StderrOnly", "echo oops >&2; exit 3", {}, false, "oops\n", "", 3},
        RunCase{"InterleavedInWriteOrder", "echo a; echo b >&2; echo c", {}, false, "a\nb\nc\n", "", 0},
        RunCase{"SeparateError", "echo a; echo b >&2; echo c; exit 4", {}, true, "a\nc\n", "b\n", 4},
        RunCase{"KilledBySignal9", "echo before; kill -9 $$", {}, false, "before\n", "", 137},
        RunCase{"KilledBySignal15", "kill -15 $$", {}, true, "", "", 143},
        RunCase{"StdinIsEmpty", "cat; echo done", {}, false, "done\n", "", 0},
        RunCase{"StdinIsDevNull", "readlink /proc/$$/fd/0", {}, false, "/dev/null\n", "", 0},
        RunCase{"InputThenEnd", "IFS= read -r a; echo \"[$a]\"; cat; echo end", "token\n", true,
                "[token]\nend\n", "", 0},
        RunCase{"InputAtTheLimit", "wc -c", std::string(process_helper::kMaxInput, 'x'), false, "4096\n", "", 0},
        RunCase{"EmptyInputIsAPipe", "readlink /proc/$$/fd/0 | cut -c1-5", "", false, "pipe:\n", "", 0},
        // The capture pipes reach the child on 1 and 2 only, their ends not at all.
        RunCase{"PipeOnlyOnOutputs", pipeCount(1), {}, false, "2\n", "", 0},
        RunCase{"SeparatePipesOnlyOnTheirOutput", pipeCount(1) + "; " + pipeCount(2) + " >&2", "x", true, "1\n",
                "1\n", 0}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(RunnerRefusals, NotStartedLeavesNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::optional<std::string> input;
  } cases[] = {
      {"missing program", {"/nonexistent/program"}, {}},
      // No search along PATH, nor in the working directory.
      {"relative path", {"sh", "-c", "true"}, {}},
      {"no program", {}, {}},
      {"input over the limit", {"/bin/true"}, std::string(process_helper::kMaxInput + 1, 'x')},
  };
  for (const auto& c : cases) {
    Options options;
    options.argv = c.argv;
    options.input = c.input;
    options.separateError = true;
    Result result;
    result.exitCode = 5;
    result.output = result.error = "stale";
    EXPECT_FALSE(process_helper::run(options, result)) << c.name;
    EXPECT_EQ(-1, result.exitCode) << c.name;
    EXPECT_EQ("", result.output) << c.name;
    EXPECT_EQ("", result.error) << c.name;
  }
}

TEST(RunnerSignals, ChildStartsWithDefaultsWhateverTheCallerIgnoresOrBlocks) {
  struct sigaction ignore {}, oldHangUp{}, oldPipe{};
  // Ignored signals and the blocked mask survive exec, unlike handlers, so without a reset the
  // child would start with the caller's settings.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGHUP, &ignore, &oldHangUp);
  sigaction(SIGPIPE, &ignore, &oldPipe);
  sigset_t interrupt, oldMask;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, &oldMask);
  std::string output;
  int exitCode = -1;
  const bool ran = process_helper::ExecuteProcessWithOutput("/bin/grep", {"-E", "^Sig(Ign|Blk)", "/proc/self/status"},
                                                            output, exitCode);
  // Restored before the ASSERTs, which return on failure and would leave the changes in place for
  // later tests.
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  sigaction(SIGHUP, &oldHangUp, nullptr);
  sigaction(SIGPIPE, &oldPipe, nullptr);
  ASSERT_TRUE(ran);
  ASSERT_EQ(0, exitCode) << output;
  // Skips the field name plus colon and tab, then reads 16 hex digits. A missing field gives all
  // ones, so the checks fail instead of passing on no data.
  auto mask = [&](const std::string& field) {
    const auto at = output.find(field + ":\t");
    return at == std::string::npos ? ~0ULL : std::stoull(output.substr(at + field.size() + 2, 16), nullptr, 16);
  };
  // Signal n is bit n - 1 in these masks: on Linux SIGHUP 1, SIGINT 2 and SIGPIPE 13 give 0x1 +
  // 0x2 + 0x1000 = 0x1003.
  const unsigned long long hangUpInterruptPipe =
      (1ULL << (SIGHUP - 1)) | (1ULL << (SIGINT - 1)) | (1ULL << (SIGPIPE - 1));
  EXPECT_EQ(mask("SigIgn") & hangUpInterruptPipe, 0u) << output;
  EXPECT_EQ(mask("SigBlk") & hangUpInterruptPipe, 0u) << output;
}

// A caller with standard descriptors closed would get pipe ends on them; the child must still
// get its input and its two outputs. Run in a probe program: a test cannot close its own.
struct ClosedCase {
  const char* name;
  const char* closed;
  const char* mode;
  std::string output;
  std::string error;
};

void PrintTo(const ClosedCase& c, std::ostream* os) { *os << c.name; }

class RunnerWithClosedStandardDescriptors : public ::testing::TestWithParam<ClosedCase> {};

TEST_P(RunnerWithClosedStandardDescriptors, ChildGetsItsStreams) {
  const ClosedCase& c = GetParam();
  const test_support::TempDir dir;
  const std::string prefix = (dir / "probe").string();
  std::string probeOutput;
  int probeStatus = -1;
  ASSERT_TRUE(process_helper::ExecuteProcessWithOutput(LUMORA_RUNNER_PROBE, {prefix, c.closed, c.mode}, probeOutput,
                                                       probeStatus));
  ASSERT_EQ(0, probeStatus) << probeOutput;
  EXPECT_EQ("1 0", test_support::readFile(prefix + ".status"));
  EXPECT_EQ(c.output, test_support::readFile(prefix + ".out"));
  EXPECT_EQ(c.error, test_support::readFile(prefix + ".err"));
}

// Separate mode feeds "in\n", so the script prints out:in; interleaved mode has no input, so the
// line read is empty and both outputs share one stream.
INSTANTIATE_TEST_SUITE_P(
    Table, RunnerWithClosedStandardDescriptors,
    ::testing::Values(ClosedCase{"None", "-", "separate", "out:in\n", "err\n"},
                      ClosedCase{"InputSeparate", "0", "separate", "out:in\n", "err\n"},
                      ClosedCase{"OutputSeparate", "1", "separate", "out:in\n", "err\n"},
                      ClosedCase{"ErrorSeparate", "2", "separate", "out:in\n", "err\n"},
                      ClosedCase{"InputAndOutputSeparate", "01", "separate", "out:in\n", "err\n"},
                      ClosedCase{"AllSeparate", "012", "separate", "out:in\n", "err\n"},
                      ClosedCase{"OutputInterleaved", "1", "interleaved", "out:\nerr\n", ""},
                      ClosedCase{"AllInterleaved", "012", "interleaved", "out:\nerr\n", ""}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(RunnerSpawnSteps, InputThatCannotBeOpenedMeansNotStarted) {
  const test_support::TempDir dir;
  const std::string prefix = (dir / "probe").string();
  std::string probeOutput;
  int probeStatus = -1;
  // Without input the runner opens /dev/null for the child, which fails once the probe has covered
  // /dev with an empty mount. The run must then count as not started: flag 0, exit code -1.
  ASSERT_TRUE(process_helper::ExecuteProcessWithOutput(LUMORA_RUNNER_PROBE, {prefix, "-", "no-dev-null"}, probeOutput,
                                                       probeStatus));
  if (probeStatus == 77) GTEST_SKIP() << "no mount namespace to hide /dev in";
  ASSERT_EQ(0, probeStatus) << probeOutput;
  EXPECT_EQ("0 -1", test_support::readFile(prefix + ".status"));
  EXPECT_EQ("", test_support::readFile(prefix + ".out"));
}

TEST(RunnerArguments, PassedVerbatimWithoutAShell) {
  std::string output;
  int exitCode = -1;
  // printf repeats its format for each argument, so five arguments give five brackets, the empty
  // one included. A shell would expand $HOME and drop the quotes.
  ASSERT_TRUE(process_helper::ExecuteProcessWithOutput(
      "/usr/bin/printf", {"[%s]", "a b", "$HOME", "*", "", "'q'"}, output, exitCode));
  EXPECT_EQ("[a b][$HOME][*][]['q']", output);
  EXPECT_EQ(0, exitCode);
}

TEST(RunnerOutput, LargeOutputHasNoLimitAndAFullPipeNeverStallsTheOther) {
  // Standard error first: a reader that waited for the end of standard output would hang.
  for (const bool separate : {false, true}) {
    Options options;
    // Both amounts are far above the usual Linux pipe capacity of 64 KiB, so the child blocks
    // until the runner drains the pipe it is writing to. In interleaved mode the sizes add up to
    // 5000000.
    options.argv = {"/bin/sh", "-c", "head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero"};
    options.separateError = separate;
    Result result;
    ASSERT_TRUE(process_helper::run(options, result));
    EXPECT_EQ(0, result.exitCode);
    EXPECT_EQ(separate ? 2000000u : 5000000u, result.output.size());
    EXPECT_EQ(separate ? 3000000u : 0u, result.error.size());
  }
}

TEST(RunnerResources, LeavesNoDescriptorsAndNoZombies) {
  const int before = openDescriptors();
  std::string output;
  int exitCode = -1;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(process_helper::ExecuteProcessWithOutput("/bin/sh", {"-c", "echo x; echo y >&2; exit 1"}, output,
                                                         exitCode));
    ASSERT_FALSE(process_helper::ExecuteProcessWithOutput("/nonexistent", {}, output, exitCode));
    for (const char* program : {"/bin/cat", "/nonexistent"}) {
      Options options;
      options.argv = {program};
      options.input = "x";
      options.separateError = true;
      Result result;
      process_helper::run(options, result);
      ASSERT_EQ(program[1] == 'b' ? 0 : -1, result.exitCode) << program;
    }
  }
  // A single descriptor leaked per pass would show here as 20 more.
  EXPECT_EQ(before, openDescriptors());
  errno = 0;
  // ECHILD means there is no child at all: a running one would give 0, and an unreaped one its
  // process id.
  EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG));
  EXPECT_EQ(ECHILD, errno);
}

}  // namespace
