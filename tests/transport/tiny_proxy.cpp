/*
 * Runs tinyproxy as a child process and reads its log to tell what it did. The constructor writes
 * a configuration for a free port, spawns the program and polls until the port takes a connection,
 * starting over on another port when that fails. pid_ is set only once the proxy answers, and both
 * running() and stop() go by it. A child that never answered is therefore reaped inside start().
 */
#include "tiny_proxy.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "support/dev_server_fixture.h"
#include "support/temp_dir.h"

// POSIX leaves this declaration to the program. It hands the child this process's environment.
extern char** environ;

namespace transport_test {
namespace {

using Clock = std::chrono::steady_clock;
// With the limit below, a proxy that never answers costs about 25 s at worst: five attempts of
// five seconds.
constexpr int kStartAttempts = 5;
constexpr std::chrono::seconds kStartLimit{5};
constexpr std::chrono::seconds kStopLimit{3};

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// True when the child has ended (and is reaped).
bool ended(pid_t pid) {
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child runs. Once this has been true the pid is free
  // for reuse and must not be signalled or waited for again.
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

std::string TinyProxy::program() {
  for (const char* candidate : {"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return {};
}

TinyProxy::TinyProxy(const std::filesystem::path& dir, const std::string& user, const std::string& password)
    : dir_(dir) {
  // Without the program the object stays at pid_ -1 and port_ 0, and running() is false.
  if (program().empty()) return;
  // The port is found free and then handed over, so another program may take it in between:
  // a proxy that does not come up is tried again on a fresh port.
  for (int attempt = 0; attempt < kStartAttempts && !running(); ++attempt) {
    port_ = test_support::closedPort();
    std::ostringstream config;
    config << "Port " << port_ << "\n"
           << "Listen 127.0.0.1\n"
           << "Timeout 30\n"
           << "MaxClients 20\n"
           << "Allow 127.0.0.1\n"
           << "LogFile \"" << (dir_ / "tinyproxy.log").string() << "\"\n"
           << "LogLevel Info\n";
    // Without this line the proxy asks its clients for no credentials.
    if (!user.empty()) config << "BasicAuth " << user << " " << password << "\n";
    start(config.str());
  }
}

TinyProxy::~TinyProxy() { stop(); }

bool TinyProxy::start(const std::string& configText) {
  const std::string configPath = (dir_ / "tinyproxy.conf").string();
  const std::string outputPath = (dir_ / "tinyproxy.out").string();
  test_support::writeFile(configPath, configText);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Appending keeps the output of earlier attempts, so diagnostics() can show why each one failed.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // File actions run in the order they were added: standard output must already point at the file
  // when standard error is made a copy of it.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  const std::string path = program();
  // -d keeps tinyproxy in the foreground, so the spawned pid stays that of the proxy itself.
  std::vector<char*> argv = {const_cast<char*>(path.c_str()), const_cast<char*>("-d"), const_cast<char*>("-c"),
                             const_cast<char*>(configPath.c_str()), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  const auto deadline = Clock::now() + kStartLimit;
  while (Clock::now() < deadline) {
    // Checked before the port: if another program took the port, tinyproxy exits, and a connection
    // to that other program must not pass for a running proxy.
    if (ended(pid)) return false;
    if (accepts(port_)) {
      pid_ = pid;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return false;
}

void TinyProxy::stop() {
  // Makes a stop without a running proxy do nothing; a pid of 0 or below would make kill() address
  // a whole group of processes.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + kStopLimit;
  while (!ended(pid_)) {
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

std::string TinyProxy::url(const std::string& credentials) const {
  return "http://" + (credentials.empty() ? "" : credentials + "@") + "127.0.0.1:" + std::to_string(port_);
}

int TinyProxy::tunnelsTo(int port) const {
  // Logged once the client is let in, before the proxy connects onwards.
  const std::string opening = "opensock: opening connection to 127.0.0.1:" + std::to_string(port);
  std::istringstream log(test_support::readFile(dir_ / "tinyproxy.log"));
  int count = 0;
  for (std::string line; std::getline(log, line);) {
    // Compares the end of the line, because the log puts its own prefix before the message. It
    // also keeps ports apart: a search for port 80 does not match a line ending in 8080.
    if (line.size() >= opening.size() && line.compare(line.size() - opening.size(), opening.size(), opening) == 0) {
      ++count;
    }
  }
  return count;
}

std::string TinyProxy::diagnostics() const {
  return test_support::readFile(dir_ / "tinyproxy.out") + test_support::readFile(dir_ / "tinyproxy.log");
}

}  // namespace transport_test
