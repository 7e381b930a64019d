#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "macos_safe_process.h"

extern char** environ;

namespace macos_safe_process::detail {
namespace {

std::mutex g_elevationMutex;
std::string g_testElevationProgram;

void closeIfOpen(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

void setElevationProgramForTesting(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_elevationMutex);
  g_testElevationProgram = path;
}

std::string elevationProgram() {
  std::lock_guard<std::mutex> lock(g_elevationMutex);
  if (!g_testElevationProgram.empty()) return g_testElevationProgram;
  // Root needs no prompt: the program runs directly.
  return geteuid() == 0 ? std::string() : std::string("/usr/bin/pkexec");
}

bool runAndWait(const std::vector<std::string>& argv, std::string& out, std::string& err, int& status) {
  out.clear();
  err.clear();
  status = -1;
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return false;

  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  if (pipe2(outPipe, O_CLOEXEC) != 0) return false;
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    closeIfOpen(outPipe[0]);
    closeIfOpen(outPipe[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  closeIfOpen(outPipe[1]);
  closeIfOpen(errPipe[1]);
  if (spawned != 0) {
    closeIfOpen(outPipe[0]);
    closeIfOpen(errPipe[0]);
    return false;
  }

  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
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
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return true;
  }
  status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return true;
}

}  // namespace macos_safe_process::detail
