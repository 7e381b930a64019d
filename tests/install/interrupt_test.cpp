// Ctrl-C, a hang-up, a closed terminal while dpkg runs: none of them reaches the root program,
// which runs in a session of its own, and the package ends installed whether the front end
// lives on or dies. Should an interrupt or hang-up reach the root program all the same, dpkg
// ignores it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "install_support.h"
#include "support/temp_dir.h"
#include "support/throwaway_system.h"

namespace {

using namespace install_test;
using macos_safe_process::InstallOutcome;

// Where the signals go: the front end's process group, its terminal (Ctrl-C typed, then the
// terminal closed), or, should something still reach it, the root program's own group.
enum class Via { ProcessGroup, Terminal, RootProgramGroup };

struct InterruptCase {
  const char* name;
  Via via;
  bool handlesInterrupt;  // as lumora-install does
  bool handlesHangUp;
  int endingSignal;  // 0: the front end lives on and reports the installation
};

void PrintTo(const InterruptCase& c, std::ostream* out) { *out << c.name; }

void noteSignal(int) {}

// Whether `pid` still runs once it has taken every signal sent to it that it does not block:
// a signal that ends it has begun to by then (a fatal one at once, with SIGKILL pending).
bool livesOnPastItsSignals(pid_t pid) {
  Signals signals;
  const auto settled = [&] { return signals.exiting || (signals.pending & ~signals.blocked) == 0; };
  const auto taken = [&] { return !readSignals(pid, signals) || settled(); };
  return waitUntil(taken, milliseconds(30000)) && readSignals(pid, signals) && !signals.exiting && settled();
}

// Reads `fd` until `text` has come, within `bound`.
bool readUntil(int fd, const std::string& text, milliseconds bound) {
  std::string got;
  pollfd readable{fd, POLLIN, 0};
  char buffer[256];
  while (got.find(text) == std::string::npos) {
    if (poll(&readable, 1, static_cast<int>(bound.count())) != 1) return false;
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0) return false;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

void handle(int signal) {
  struct sigaction action {};
  action.sa_handler = noteSignal;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

// The front end, in a child process that leads a process group of its own as a shell job does;
// on a terminal it leads the terminal's session, as a login shell's job would be in the
// terminal's foreground. Exit 0: installed.
[[noreturn]] void runFrontEnd(const InterruptCase& c, const Package& package, int master, const std::string& terminal) {
  if (master >= 0) close(master);  // the terminal's other end is the test's alone
  if (c.via == Via::Terminal) {
    const int tty = setsid() < 0 ? -1 : open(terminal.c_str(), O_RDWR | O_CLOEXEC);
    if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) _exit(90);
    for (int fd = 0; fd < 3; ++fd) dup2(tty, fd);
  } else {
    setpgid(0, 0);
  }
  if (c.handlesInterrupt) handle(SIGINT);
  if (c.handlesHangUp) handle(SIGHUP);
  const auto result = macos_safe_process::installVerifiedPackage(package.path, package.size, package.md5,
                                                                 {"Lumora Demo Signer"}, [] {});
  _exit(result.outcome == InstallOutcome::Installed ? 0 : 1);
}

class Interrupts : public testing::TestWithParam<InterruptCase> {
 protected:
  void SetUp() override {
    LUMORA_SKIP_OUTSIDE_THROWAWAY_SYSTEM();
    package = makeSignedPackage(dir.path(), recipe("lumora-gated", 4096, true));
    standIn = std::make_unique<ElevationStandIn>(dir.path());
  }
  void TearDown() override {
    if (test_support::insideThrowawaySystem()) test_support::purgePackages({package.name});
  }
  test_support::TempDir dir;
  Package package;
  std::unique_ptr<ElevationStandIn> standIn;
};

TEST_P(Interrupts, DpkgRunsToItsEndAndThePackageIsInstalled) {
  const InterruptCase& c = GetParam();
  int master = -1;
  std::string terminal;
  if (c.via == Via::Terminal) {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    terminal = ptsname(master);
  }
  const pid_t frontEnd = fork();
  ASSERT_GE(frontEnd, 0);
  if (frontEnd == 0) runFrontEnd(c, package, master, terminal);
  if (c.via != Via::Terminal) setpgid(frontEnd, frontEnd);  // whichever side comes first

  const pid_t rootProgram = standIn->waitForRootProgram();
  ASSERT_GT(rootProgram, 0);
  if (c.via == Via::Terminal) {
    // pkexec's text agent would still have the terminal to ask on; the root program has none.
    EXPECT_TRUE(standIn->hadTerminal());
    Process process;
    ASSERT_TRUE(readProcess(rootProgram, process));
    EXPECT_EQ(process.terminal, 0);
  }
  ASSERT_TRUE(waitUntil([&] { return fs::exists(package.preinstStarted); }, milliseconds(30000)));
  const std::string staging = stagingFolderOf(rootProgram);
  EXPECT_FALSE(staging.empty());
  Process dpkg;  // the one that runs the preinst
  const pid_t dpkgPid = static_cast<pid_t>(std::atol(test_support::readFile(package.preinstStarted).c_str()));
  ASSERT_TRUE(readProcess(dpkgPid, dpkg));
  EXPECT_EQ(dpkg.comm, "dpkg");
  EXPECT_EQ(dpkg.session, rootProgram);

  if (c.via == Via::Terminal) {
    ASSERT_EQ(write(master, "\x03", 1), 1);  // Ctrl-C typed
    // The terminal echoes the key after it has sent the interrupt; closing it earlier could
    // drop the key unread.
    EXPECT_TRUE(readUntil(master, "^C", milliseconds(30000)));
    close(master);  // the terminal window closed
  } else {
    const pid_t group = c.via == Via::ProcessGroup ? frontEnd : rootProgram;
    kill(-group, SIGINT);
    kill(-group, SIGHUP);
  }
  int status = 0;
  const auto frontEndEnded = [&] { return waitpid(frontEnd, &status, WNOHANG) == frontEnd; };
  // A front end that the signals end dies while dpkg still waits at the gate, and what its
  // death sends on is sent by the time it can be reaped.
  if (c.endingSignal != 0) {
    ASSERT_TRUE(waitUntil(frontEndEnded, milliseconds(60000)));
  }
  EXPECT_TRUE(livesOnPastItsSignals(dpkg.pid)) << "a signal ended dpkg";
  test_support::writeFile(package.gate, "");
  if (c.endingSignal == 0) {
    ASSERT_TRUE(waitUntil(frontEndEnded, milliseconds(60000)));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  } else {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.endingSignal) << "status " << status;
  }
  EXPECT_TRUE(waitForSessionEnd(rootProgram, milliseconds(60000)));
  EXPECT_EQ(dpkgStatus(package.name), "install ok installed");
  EXPECT_EQ(test_support::dpkgAudit(), "");
  EXPECT_FALSE(fs::exists(staging)) << staging;
}

INSTANTIATE_TEST_SUITE_P(
    RootProgram, Interrupts,
    testing::Values(InterruptCase{"GroupSignalsFrontEndLivesOn", Via::ProcessGroup, true, true, 0},
                    InterruptCase{"GroupSignalsFrontEndDies", Via::ProcessGroup, false, false, SIGINT},
                    InterruptCase{"CtrlCThenTerminalClosed", Via::Terminal, true, false, SIGHUP},
                    InterruptCase{"SignalsToTheRootProgramsGroup", Via::RootProgramGroup, false, false, 0}),
    [](const testing::TestParamInfo<InterruptCase>& row) { return std::string(row.param.name); });

}  // namespace
