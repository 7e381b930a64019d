/*
 * Decides how a step gets root rights on Linux and supplies the pieces for asking. chooseElevation
 * gathers facts about the machine, and decideElevation turns them into pkexec, sudo or a refusal
 * with its cause. The test overrides and the sudo prompt are shared state under g_elevationMutex.
 * allowSudoFallback has to run before chooseElevation, or no terminal route is considered.
 * TerminalMode and TextAgent act in their constructors and destructors, so such an object has to
 * live for as long as the prompt may be showing.
 */
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <utility>
#include <vector>

#include "install/macos_safe_process.h"
#include "install/process_helper.h"

extern char** environ;

namespace macos_safe_process::detail {
namespace {

std::mutex g_elevationMutex;
std::string g_testElevationProgram;
std::string g_testSudoProgram;
// -1 asks the real machine, 0 forces "absent" and 1 forces "present"; g_testTerminal follows the
// same scheme.
int g_testAgent = -1;
int g_testTerminal = -1;
// Atomic rather than under the mutex, so reading it does not wait while chooseElevation holds the
// lock during pkcheck.
std::atomic<int> g_promptTimeout{kPromptTimeoutSeconds};
std::string g_sudoPrompt;  // empty: not a terminal front end

constexpr const char kPkexec[] = "/usr/bin/pkexec";
constexpr const char kSudo[] = "/usr/bin/sudo";
constexpr const char kPkcheck[] = "/usr/bin/pkcheck";
constexpr const char kTextAgent[] = "/usr/bin/pkttyagent";
// pkexec's own action, for a build whose action is not installed.
constexpr const char kGenericAction[] = "org.freedesktop.policykit.exec";

bool isExecutable(const std::string& path) { return !path.empty() && access(path.c_str(), X_OK) == 0; }

bool isSetInEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

bool terminalOpens() {
  // Opening is the real test: the device node exists even for a process without a controlling
  // terminal, but open then fails.
  const int terminal = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0) return false;
  close(terminal);
  return true;
}

// A desktop's polkit agent serves its login session; outside one nothing answers.
bool inLoginSession() {
  if (isSetInEnvironment("XDG_SESSION_ID")) return true;
  std::ifstream cgroup("/proc/self/cgroup");
  std::string line;
  while (std::getline(cgroup, line)) {
    // systemd puts a login session in a cgroup such as
    // /user.slice/user-1000.slice/session-2.scope, which matches here.
    if (line.find("/session-") != std::string::npos) return true;
  }
  return false;
}

// Only root's own files: the helper runs as root with whatever they say.
bool isRootsOwnFile(const char* path, bool executable) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link is refused even when its target belongs to
  // root.
  if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) return false;
  // Mode 0755 passes; 0775 is refused because the group could replace the content.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  return !executable || (st.st_mode & S_IXUSR) != 0;
}

bool helperInstalled() { return isRootsOwnFile(kPolkitPolicyFile, false) && isRootsOwnFile(kRootHelper, true); }

// pkcheck without a prompt: 0 authorized, 1 not authorized, 2 a password would be asked for;
// anything else (4, the timeout's 124, not started) means nobody answered.
PolkitAnswer askPolkit(bool helper) {
  if (!isExecutable(kPkcheck)) return PolkitAnswer::Unreachable;
  process_helper::Options options;
  // timeout ends a hanging pkcheck after 5 seconds, which also bounds how long chooseElevation
  // keeps the mutex for this question.
  options.argv = {"/usr/bin/timeout", "5",           kPkcheck,
                  "--action-id",      helper ? kPolkitActionId : kGenericAction,
                  "--process",        std::to_string(getpid())};
  options.separateError = true;
  process_helper::Result result;
  if (!process_helper::run(options, result)) return PolkitAnswer::Unreachable;
  switch (result.exitCode) {
    case 0: return PolkitAnswer::Authorized;
    case 1: return PolkitAnswer::Refused;
    case 2: return PolkitAnswer::NeedsPassword;
    default: return PolkitAnswer::Unreachable;
  }
}

}  // namespace

// An empty path brings the real pkexec back.
void setElevationProgramForTesting(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_elevationMutex);
  g_testElevationProgram = path;
}

void setSudoProgramForTesting(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_elevationMutex);
  g_testSudoProgram = path;
}

void setAuthenticationAgentForTesting(int present) {
  std::lock_guard<std::mutex> lock(g_elevationMutex);
  g_testAgent = present < 0 ? -1 : (present > 0 ? 1 : 0);
}

void setTerminalForTesting(int present) {
  std::lock_guard<std::mutex> lock(g_elevationMutex);
  g_testTerminal = present < 0 ? -1 : (present > 0 ? 1 : 0);
}

// Zero or a negative number restores kPromptTimeoutSeconds.
void setPromptTimeoutForTesting(int seconds) { g_promptTimeout.store(seconds > 0 ? seconds : kPromptTimeoutSeconds); }

int promptTimeoutSeconds() { return g_promptTimeout.load(); }

// Works from its arguments alone, trying pkexec first and sudo second. Example: polkit needs a
// password, there is no session agent, but a terminal front end has its terminal and pkttyagent;
// the result is Pkexec with textAgent set. Without pkttyagent the same facts lead to Sudo if it is
// there.
Elevation decideElevation(const ElevationFacts& facts, const std::string& sudoPrompt) {
  Elevation elevation;
  const bool onTerminal = facts.terminalFrontEnd && facts.terminal;
  const bool polkitAsks = facts.polkit == PolkitAnswer::NeedsPassword || facts.polkit == PolkitAnswer::Authorized;
  // Even an Authorized answer needs an agent here; Refused and Unreachable rule pkexec out.
  if (facts.pkexec && polkitAsks && (facts.sessionAgent || (onTerminal && facts.textAgent))) {
    elevation.kind = ElevationKind::Pkexec;
    elevation.textAgent = !facts.sessionAgent;
    elevation.helper = facts.helper;
    return elevation;
  }
  if (onTerminal && facts.sudo) {
    elevation.kind = ElevationKind::Sudo;
    elevation.sudoPrompt = sudoPromptArgument(sudoPrompt);
    return elevation;
  }
  // A refusal by polkit is reported as such only when pkexec exists; otherwise the cause is that
  // nobody could be asked.
  elevation.cause = facts.pkexec && facts.polkit == PolkitAnswer::Refused ? InstallCause::NotAllowed
                                                                          : InstallCause::NoWayToAsk;
  return elevation;
}

// Holds the mutex from the first read of the overrides to the end, so one decision never mixes two
// test setups or prompts.
Elevation chooseElevation() {
  std::lock_guard<std::mutex> lock(g_elevationMutex);
  const bool standIns = !g_testElevationProgram.empty() || !g_testSudoProgram.empty();
  // Root needs no prompt: the program runs directly.
  if (!standIns && geteuid() == 0) {
    Elevation elevation;
    elevation.kind = ElevationKind::Direct;
    return elevation;
  }
  const std::string pkexec = g_testElevationProgram.empty() ? std::string(kPkexec) : g_testElevationProgram;
  const std::string sudo = g_testSudoProgram.empty() ? std::string(kSudo) : g_testSudoProgram;
  ElevationFacts facts;
  facts.pkexec = isExecutable(pkexec);
  facts.helper = helperInstalled();
  facts.terminal = g_testTerminal >= 0 ? g_testTerminal == 1 : terminalOpens();
  facts.terminalFrontEnd = !g_sudoPrompt.empty();
  facts.sudo = isExecutable(sudo);
  if (g_testElevationProgram.empty()) {
    facts.polkit = facts.pkexec ? askPolkit(facts.helper) : PolkitAnswer::Unreachable;
    // Without an override, a session agent is assumed only when both a display and a login session
    // are found.
    facts.sessionAgent = g_testAgent >= 0 ? g_testAgent == 1
                                          : (isSetInEnvironment("WAYLAND_DISPLAY") || isSetInEnvironment("DISPLAY")) &&
                                                inLoginSession();
    facts.textAgent = isExecutable(kTextAgent);
  } else {
    // A stand-in answers for polkit and its agent, unless a test says there is none.
    facts.polkit = PolkitAnswer::NeedsPassword;
    // Only an explicit 0 removes the agent; the default -1 counts as present.
    facts.sessionAgent = g_testAgent != 0;
  }
  Elevation elevation = decideElevation(facts, g_sudoPrompt);
  // decideElevation never sees paths, so the program is filled in here for the kind it chose.
  if (elevation.kind == ElevationKind::Pkexec) elevation.program = pkexec;
  if (elevation.kind == ElevationKind::Sudo) elevation.program = sudo;
  return elevation;
}

// sudo expands percent sequences in its prompt, so each percent sign is doubled: "50% done"
// becomes "50%% done" and is shown as written.
std::string sudoPromptArgument(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    escaped += c;
    if (c == '%') escaped += '%';
  }
  return escaped;
}

bool isAdministrator() {
  if (getuid() == 0) return true;
  // With a size of zero getgroups writes nothing and returns the number of supplementary groups.
  const int count = getgroups(0, nullptr);
  if (count < 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count) + 1);
  const int got = getgroups(count, groups.data());
  // If the membership grew between the two calls, the second one fails and only the primary group
  // added below is compared.
  groups.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  // getgroups need not include the primary group, so it is added by hand.
  groups.push_back(getgid());
  for (const char* name : {"sudo", "admin", "wheel"}) {
    const group* entry = getgrnam(name);
    // Distributions differ in which of these groups exist; a missing one is skipped.
    if (!entry) continue;
    for (gid_t gid : groups) {
      if (gid == entry->gr_gid) return true;
    }
  }
  return false;
}

// Saves the terminal's settings for the destructor to put back. fd_ stays -1 when there is no
// terminal or its mode cannot be read, and then nothing is restored.
TerminalMode::TerminalMode() {
  fd_ = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd_ >= 0 && tcgetattr(fd_, &mode_) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

TerminalMode::~TerminalMode() {
  if (fd_ < 0) return;
  // A front end in the background must not be stopped for putting the mode back.
  sigset_t ttou, previous;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  // While SIGTTOU is blocked, tcsetattr from a background process group goes through instead of
  // raising it; the caller's mask comes back right after.
  pthread_sigmask(SIG_BLOCK, &ttou, &previous);
  tcsetattr(fd_, TCSADRAIN, &mode_);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  close(fd_);
}

// Starts pkttyagent for this process and returns once it has registered, ended or stayed silent
// too long. pid_ is positive afterwards only if there is a child left to stop.
TextAgent::TextAgent() {
  int notify[2];
  if (pipe2(notify, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // The agent asks on the controlling terminal it opens itself; its own messages stay quiet.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, notify[1], 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The child would inherit blocked and ignored signals; with SIGTERM among them, the destructor's
  // kill would have no effect and its wait would not end.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  const std::string process = std::to_string(getpid());
  const char* argv[] = {kTextAgent, "--process", process.c_str(), "--notify-fd", "3", nullptr};
  pid_t pid = -1;
  const bool started =
      posix_spawn(&pid, kTextAgent, &actions, &attributes, const_cast<char* const*>(argv), environ) == 0;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end has to go before the reading below, which would otherwise never see end
  // of file.
  close(notify[1]);
  if (!started) {
    close(notify[0]);
    return;
  }
  pid_ = pid;
  // The agent closes the descriptor once it is registered, or ends; either way it reads EOF.
  pollfd wait{notify[0], POLLIN, 0};
  char byte;
  // Each wait lasts at most 5 seconds; bytes that arrive are discarded, and a timeout, an error or
  // end of file ends the loop.
  while (poll(&wait, 1, 5000) > 0 && read(notify[0], &byte, 1) > 0) {
  }
  close(notify[0]);
  int status = 0;
  // An agent that already ended is reaped here and forgotten, so the destructor cannot signal a
  // process that reused its number.
  if (waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
}

TextAgent::~TextAgent() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  // Reaping leaves no zombie behind; an interrupted wait is simply repeated.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

// The return value says only whether the program started; its success is in `status`. All three
// results are overwritten even when the start failed.
bool runAndWait(const std::vector<std::string>& argv, const std::string& input, std::string& out,
                std::string& err, int& status, const std::function<void(const std::string& line)>& onOutputLine,
                const std::function<bool()>& stopWanted) {
  process_helper::Options options;
  options.argv = argv;
  options.input = input;
  options.separateError = true;
  options.onOutputLine = onOutputLine;
  options.stopWanted = stopWanted;
  process_helper::Result result;
  const bool started = process_helper::run(options, result);
  out = std::move(result.output);
  err = std::move(result.error);
  status = result.exitCode;
  return started;
}

}  // namespace macos_safe_process::detail

namespace macos_safe_process {

// An empty prompt marks the front end as no terminal again, which rules out both sudo and the text
// agent.
void allowSudoFallback(const std::string& prompt) {
  std::lock_guard<std::mutex> lock(detail::g_elevationMutex);
  detail::g_sudoPrompt = prompt;
}

}  // namespace macos_safe_process
