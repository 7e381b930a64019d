// Helpers for the tests that run the real root program as an attacker or a clumsy user would:
// signed packages made at test time (one can hold dpkg at a gate), a stand-in for pkexec that
// reports the root program's process, and the processes of that program's session as /proc
// shows them. They install into the throwaway copy of the machine the program runs in.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "install/macos_safe_process.h"
#include "support/local_apt_source.h"

namespace install_test {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Polls `done` every few milliseconds; false when `bound` passed first.
bool waitUntil(const std::function<bool()>& done, milliseconds bound);

// ---- packages

// A signed package: made with dpkg-deb (test_support::buildDeb: uncompressed, so that equal
// recipes give equal sizes) and signed by the development signer. A gated package's preinst
// marks Package::preinstStarted and then waits, at most 20 s, for Package::gate: a test can act
// while dpkg is surely running; the marker holds the pid of that dpkg. The two files are the
// package's own, in the folder it is made in, so that cases sharing a throwaway copy never open
// each other's gates.
struct PackageRecipe : test_support::DebRecipe {
  bool gated = false;
};
PackageRecipe recipe(const std::string& name, std::size_t payloadBytes = 1024, bool gated = false);
struct Package {
  std::string name;
  std::string path;
  unsigned long long size = 0;
  std::string md5;
  std::string version;
  fs::path preinstStarted;
  fs::path gate;
};
Package makeSignedPackage(const fs::path& dir, const PackageRecipe& recipe);
// A package that is not one: a path with the size and MD5 the root program is told to expect.
Package claimedPackage(const std::string& path, unsigned long long size, const std::string& md5);

// dpkg -s NAME's status line, e.g. "install ok installed"; empty when dpkg does not know it.
std::string dpkgStatus(const std::string& name);

// ---- processes

struct Process {
  pid_t pid = 0;
  std::string comm;
  char state = '?';
  pid_t session = 0;
  int terminal = 0;  // the controlling terminal's device number, 0 for none
  unsigned long flags = 0;  // the kernel's flags of the process (PF_*)
};
// A /proc file, or what of it was read before its process ended (a stream would throw then).
std::string readProcFile(const std::string& path);
// The process as /proc shows it; false when it is gone.
bool readProcess(pid_t pid, Process& process);
// The signals waiting for a process (its own and its thread group's, each bit 1 << (signal -
// 1)), those it blocks, and whether the kernel is ending it; false when it is gone or a zombie.
// A fatal signal puts SIGKILL in `pending` before kill() returns.
struct Signals {
  std::uint64_t pending = 0;
  std::uint64_t blocked = 0;
  bool exiting = false;
};
bool readSignals(pid_t pid, Signals& signals);
// Every living (not zombie) process; those of one session.
std::vector<Process> processes();
std::vector<Process> sessionMembers(pid_t session);
bool waitForSessionEnd(pid_t session, milliseconds bound);
// SIGKILL to every process of the session, again until none is left (bounded).
void killSession(pid_t session);
// The folder of the staging lock that `pid` holds on descriptor 9; empty when it holds none.
std::string stagingFolderOf(pid_t pid);
// The root program's staging folders in /root, of every run on the machine.
std::set<fs::path> stagingFolders();
// Whether the next run would remove `folder` as stale: its lock file held by nobody, or empty
// and without one. The folder of a run that is still going is not.
bool isStaleStagingFolder(const fs::path& folder);
// Of the staging folders not in `before`, those still there after a few seconds that no
// running program holds: what runs since `before` left behind. Runs beside the test, of
// other tests or other installs on the machine, hold theirs.
std::set<fs::path> stagingFoldersLeftBehind(const std::set<fs::path>& before);
// The folder of the file open on descriptor `fd` of `pid`; empty when none.
std::string folderOfDescriptor(pid_t pid, int fd);

// ---- running the root program

// The stand-in for pkexec: grants at once and runs what it was given. Like pkexec it has
// SIGTERM sent to the program when the front end that started it dies. It records the token
// it finds on its standard input (and hands it on) and its pid, which stays the root
// program's through the exec chain (setsid does not fork). Installed as the elevation
// program while it lives.
class ElevationStandIn {
 public:
  explicit ElevationStandIn(const fs::path& dir);
  ~ElevationStandIn();
  ElevationStandIn(const ElevationStandIn&) = delete;
  ElevationStandIn& operator=(const ElevationStandIn&) = delete;

  // The root program of the current run, waited for up to `bound` to lead its session; 0 when
  // it did not get that far.
  pid_t waitForRootProgram(milliseconds bound = milliseconds(20000)) const;
  std::string token() const;
  // Whether the stand-in, where pkexec's text agent would ask for the password, could open its
  // controlling terminal.
  bool hadTerminal() const;
  // Forgets the last run, before the next one starts.
  void reset() const;
  const fs::path& path() const { return script_; }

 private:
  fs::path dir_, script_;
};

// installVerifiedPackage on a thread of its own, so that a test can act during the run and
// never waits for it past a bound.
class BackgroundInstall {
 public:
  // `onActivity` hears the root program's status lines on the installing thread.
  explicit BackgroundInstall(const Package& package, std::vector<std::string> subjects = {"Lumora Demo Signer"},
                             macos_safe_process::ActivityCallback onActivity = {});
  ~BackgroundInstall();
  BackgroundInstall(const BackgroundInstall&) = delete;
  BackgroundInstall& operator=(const BackgroundInstall&) = delete;

  // The result, once the run ended within `bound`. Otherwise a test failure: every process
  // whose command line names the package is killed, and the result is a failure.
  macos_safe_process::InstallResult finish(milliseconds bound = milliseconds(60000));

 private:
  std::string path_;
  std::future<macos_safe_process::InstallResult> result_;
  std::thread thread_;
};

// Kills every process whose command line holds `text`; a rescue for runs past their bound.
void killProcessesNaming(const std::string& text);

}  // namespace install_test
