/*
 * Runs one program with posix_spawn and collects its output through a single pipe.
 * ExecuteProcessWithOutput prepares the pipe and the child's descriptors, spawns, reads to end of
 * file and only then waits: waiting first could hang forever on a child blocked by a full pipe.
 */
#include "process_helper.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace process_helper {
namespace {

// A pipe whose ends are both above the standard descriptors, so that the child's dup2 onto
// 1 and 2 never lands on a pipe end itself (possible when the parent runs with 1 or 2 closed).
bool makePipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (fds[i] > 2) continue;
    // Takes the lowest free descriptor from 3 up and keeps close-on-exec: a pipe end that came
    // back as 1 may become 5.
    const int moved = fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
      close(fds[0]);
      close(fds[1]);
      return false;
    }
    close(fds[i]);
    fds[i] = moved;
  }
  return true;
}

// The actions run in the child in this order, so the pipe ends are closed only after both copies
// exist.
bool prepareActions(posix_spawn_file_actions_t& actions, const int fds[2]) {
  return posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
         posix_spawn_file_actions_adddup2(&actions, fds[1], 1) == 0 &&
         posix_spawn_file_actions_adddup2(&actions, fds[1], 2) == 0 &&
         posix_spawn_file_actions_addclose(&actions, fds[0]) == 0 &&
         posix_spawn_file_actions_addclose(&actions, fds[1]) == 0;
}

void readAll(int fd, std::string& output) {
  char chunk[4096];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got > 0) {
      output.append(chunk, static_cast<std::size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
}

}  // namespace

bool ExecuteProcessWithOutput(const std::string& executable, const std::vector<std::string>& arguments,
                              std::string& output, int& exitCode) {
  output.clear();
  exitCode = -1;

  int fds[2];
  if (!makePipe(fds)) return false;

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (!prepareActions(actions, fds)) {
    posix_spawn_file_actions_destroy(&actions);
    close(fds[0]);
    close(fds[1]);
    return false;
  }

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While this copy of the write end is open, readAll cannot reach end of file.
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    return false;
  }

  // End of file needs every copy of the write end closed, so a background process that inherited
  // the output prolongs this beyond the program's own end.
  readAll(fds[0], output);
  close(fds[0]);

  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, 0) == pid) break;
    if (errno != EINTR) return false;
  }
  if (WIFEXITED(status)) {
    exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // A program killed by SIGKILL (9) yields 137.
    exitCode = 128 + WTERMSIG(status);
  }
  return true;
}

}  // namespace process_helper
