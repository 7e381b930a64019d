#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "macos_safe_process.h"

extern char** environ;

namespace macos_safe_process::detail {
namespace {

std::mutex g_elevationMutex;
std::string g_testElevationProgram;
std::string g_testSudoProgram;
int g_testAgent = -1;
std::string g_sudoPrompt;  // empty: sudo not allowed

constexpr const char kPkexec[] = "/usr/bin/pkexec";
constexpr const char kSudo[] = "/usr/bin/sudo";

bool isExecutable(const std::string& path) { return !path.empty() && access(path.c_str(), X_OK) == 0; }

bool isSetInEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

void closeIfOpen(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// A close-on-exec pipe whose ends both sit above the standard descriptors, so that the child's
// dup2 onto 0, 1 or 2 never lands on a pipe end itself (the parent may run with one closed).
bool makePipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (fds[i] > 2) continue;
    const int moved = fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
      closeIfOpen(fds[0]);
      closeIfOpen(fds[1]);
      return false;
    }
    close(fds[i]);
    fds[i] = moved;
  }
  return true;
}

// The whole input goes in before the child starts, so the parent never blocks on it and never
// meets a broken pipe; a pipe holds far more than the few bytes this carries.
bool makeInputPipe(const std::string& input, int fds[2]) {
  if (input.size() > kMaxChildInput || !makePipe(fds)) return false;
  std::size_t done = 0;
  while (done < input.size()) {
    const ssize_t put = write(fds[1], input.data() + done, input.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      closeIfOpen(fds[0]);
      closeIfOpen(fds[1]);
      return false;
    }
    done += static_cast<std::size_t>(put);
  }
  closeIfOpen(fds[1]);
  return true;
}

// The child starts with every signal at its default and none blocked, whatever the front end
// ignores or blocks on its threads, so the root program's own traps take effect.
bool prepareAttributes(posix_spawnattr_t& attributes) {
  sigset_t all, none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  return posix_spawnattr_setsigdefault(&attributes, &all) == 0 &&
         posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
         posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0;
}

bool spawn(const std::vector<std::string>& argv, int in, int out, int err, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  bool ok = posix_spawn_file_actions_adddup2(&actions, in, 0) == 0 &&
            posix_spawn_file_actions_adddup2(&actions, out, 1) == 0 &&
            posix_spawn_file_actions_adddup2(&actions, err, 2) == 0 && prepareAttributes(attributes);
  if (ok) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ok = posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, args.data(), environ) == 0;
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return ok;
}

void collect(int outFd, int errFd, std::string& out, std::string& err) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  char buffer[16384];
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = read(fds[i].fd, buffer, sizeof(buffer));
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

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

bool authenticationAgentCanRun() {
  if (isSetInEnvironment("WAYLAND_DISPLAY") || isSetInEnvironment("DISPLAY")) return true;
  const int terminal = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0) return false;
  close(terminal);
  return true;
}

Elevation chooseElevation() {
  std::lock_guard<std::mutex> lock(g_elevationMutex);
  const bool standIns = !g_testElevationProgram.empty() || !g_testSudoProgram.empty();
  Elevation elevation;
  // Root needs no prompt: the program runs directly.
  if (!standIns && geteuid() == 0) {
    elevation.kind = ElevationKind::Direct;
    return elevation;
  }
  const std::string pkexec = g_testElevationProgram.empty() ? std::string(kPkexec) : g_testElevationProgram;
  const bool agent = g_testAgent >= 0 ? g_testAgent == 1
                                      : (!g_testElevationProgram.empty() || authenticationAgentCanRun());
  if (agent && isExecutable(pkexec)) {
    elevation.kind = ElevationKind::Pkexec;
    elevation.program = pkexec;
    return elevation;
  }
  const std::string sudo = g_testSudoProgram.empty() ? std::string(kSudo) : g_testSudoProgram;
  if (!g_sudoPrompt.empty() && isExecutable(sudo)) {
    elevation.kind = ElevationKind::Sudo;
    elevation.program = sudo;
    elevation.sudoPrompt = sudoPromptArgument(g_sudoPrompt);
  }
  return elevation;
}

std::string sudoPromptArgument(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    escaped += c;
    if (c == '%') escaped += '%';
  }
  return escaped;
}

bool isDismissedSudoPrompt(int status, const std::string& err) {
  // Interrupted at the prompt: sudo ends itself with the signal it got.
  if (status == 128 + SIGINT || status == 128 + SIGTERM || status == 128 + SIGHUP) return true;
  if (status != 1) return false;
  // Nowhere to type a password is no refusal; asking again would fail the same way.
  if (err.find("a terminal is required") != std::string::npos) return false;
  return err.find("incorrect password attempt") != std::string::npos ||
         err.find("a password is required") != std::string::npos ||
         err.find("no password was provided") != std::string::npos;
}

bool runAndWait(const std::vector<std::string>& argv, const std::string& input, std::string& out,
                std::string& err, int& status) {
  out.clear();
  err.clear();
  status = -1;
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return false;

  int inPipe[2] = {-1, -1};
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  pid_t pid = -1;
  const bool started = makeInputPipe(input, inPipe) && makePipe(outPipe) && makePipe(errPipe) &&
                       spawn(argv, inPipe[0], outPipe[1], errPipe[1], pid);
  closeIfOpen(inPipe[0]);
  closeIfOpen(outPipe[1]);
  closeIfOpen(errPipe[1]);
  if (started) collect(outPipe[0], errPipe[0], out, err);
  closeIfOpen(outPipe[0]);
  closeIfOpen(errPipe[0]);
  if (!started) return false;

  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return true;
  }
  status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return true;
}

}  // namespace macos_safe_process::detail

namespace macos_safe_process {

void allowSudoFallback(const std::string& prompt) {
  std::lock_guard<std::mutex> lock(detail::g_elevationMutex);
  detail::g_sudoPrompt = prompt;
}

}  // namespace macos_safe_process
