#include "install/process_helper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

extern char** environ;

namespace process_helper {
namespace {

void closeIfOpen(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// The descriptors of one run; whatever is still open when it ends is closed.
struct Pipes {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};

  Pipes() = default;
  Pipes(const Pipes&) = delete;
  Pipes& operator=(const Pipes&) = delete;
  ~Pipes() {
    for (int* pair : {in, out, err}) {
      closeIfOpen(pair[0]);
      closeIfOpen(pair[1]);
    }
  }
};

// Both ends sit above the standard descriptors. With 0, 1 or 2 closed in the caller a pipe end
// could land there, and the child's dup2 of it onto itself would keep close-on-exec: the child
// would lose that stream, or read its input from its own output.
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

// A pipe holds far more than kMaxInput, so this never waits for the child.
bool makeInputPipe(const std::string& input, int fds[2]) {
  if (!makePipe(fds)) return false;
  std::size_t done = 0;
  while (done < input.size()) {
    const ssize_t put = write(fds[1], input.data() + done, input.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  closeIfOpen(fds[1]);
  return true;
}

bool makePipes(const Options& options, Pipes& pipes) {
  if (options.input && !makeInputPipe(*options.input, pipes.in)) return false;
  return makePipe(pipes.out) && (!options.separateError || makePipe(pipes.err));
}

bool addStreams(posix_spawn_file_actions_t& actions, const Options& options, const Pipes& pipes) {
  const int input = options.input
                        ? posix_spawn_file_actions_adddup2(&actions, pipes.in[0], 0)
                        : posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const int errorTarget = options.separateError ? pipes.err[1] : pipes.out[1];
  return input == 0 && posix_spawn_file_actions_adddup2(&actions, pipes.out[1], 1) == 0 &&
         posix_spawn_file_actions_adddup2(&actions, errorTarget, 2) == 0;
}

bool setDefaultSignals(posix_spawnattr_t& attributes) {
  sigset_t all, none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  return posix_spawnattr_setsigdefault(&attributes, &all) == 0 &&
         posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
         posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0;
}

// Any step that fails, when it is set up or in the child before exec, means not started.
bool spawn(const Options& options, const Pipes& pipes, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  bool ok = addStreams(actions, options, pipes) && setDefaultSignals(attributes);
  if (ok) {
    std::vector<char*> argv;
    argv.reserve(options.argv.size() + 1);
    for (const std::string& argument : options.argv) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ok = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ) == 0;
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return ok;
}

// Hands on the lines of `out` completed since `done`, and the rest too when `atEnd`.
void passLines(const Options& options, const std::string& out, std::size_t& done, bool atEnd) {
  if (!options.onOutputLine) return;
  for (auto end = out.find('\n', done); end != std::string::npos; end = out.find('\n', done)) {
    options.onOutputLine(out.substr(done, end - done));
    done = end + 1;
  }
  if (atEnd && done < out.size()) {
    options.onOutputLine(out.substr(done));
    done = out.size();
  }
}

// Reads both streams as they come, so a child that fills one pipe never waits on us.
void collect(const Options& options, pid_t pid, int outFd, int errFd, std::string& out, std::string& err) {
  bool stopSent = false;
  std::size_t passed = 0;
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  char buffer[16384];
  int open = (outFd >= 0) + (errFd >= 0);
  while (open > 0) {
    // Not yet waited for, so the pid is still the child's own.
    if (options.stopWanted && !stopSent && options.stopWanted()) {
      kill(pid, SIGTERM);
      stopSent = true;
    }
    const int ready = poll(fds, 2, options.stopWanted && !stopSent ? 200 : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
        if (i == 0) passLines(options, out, passed, false);
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  passLines(options, out, passed, true);
}

int waitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

bool run(const Options& options, Result& result) {
  result = Result{};
  if (options.argv.empty() || options.argv[0].empty() || options.argv[0][0] != '/') return false;
  if (options.input && options.input->size() > kMaxInput) return false;

  Pipes pipes;
  pid_t pid = -1;
  const bool started = makePipes(options, pipes) && spawn(options, pipes, pid);
  // Only the child may hold the write ends, so the reads below end when it does.
  closeIfOpen(pipes.in[0]);
  closeIfOpen(pipes.out[1]);
  closeIfOpen(pipes.err[1]);
  if (!started) return false;
  collect(options, pid, pipes.out[0], pipes.err[0], result.output, result.error);
  // Closed before the wait: a child still writing after a failed read gets EPIPE, not a hang.
  closeIfOpen(pipes.out[0]);
  closeIfOpen(pipes.err[0]);
  result.exitCode = waitFor(pid);
  return true;
}

bool ExecuteProcessWithOutput(const std::string& executable, const std::vector<std::string>& arguments,
                              std::string& output, int& exitCode) {
  Options options;
  options.argv.reserve(arguments.size() + 1);
  options.argv.push_back(executable);
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  Result result;
  const bool started = run(options, result);
  output = std::move(result.output);
  exitCode = result.exitCode;
  return started;
}

}  // namespace process_helper
