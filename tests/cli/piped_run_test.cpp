// lumora-install as it ships, run as a child process whose output goes into a pipe, against a
// dev server in this process: a download prints a handful of plain lines, not one per percent.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "install/process_helper.h"
#include "support/dev_server_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

extern char** environ;

namespace {

#ifdef LUMORA_INSTALL_UNDER_TEST

// Bytes that are no package: the download and its size and MD5 checks pass, the signature
// check does not, so the run ends before anything is installed.
void writeNoise(const fs::path& path, std::size_t size) {
  std::mt19937 random(20240614);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A run of lumora-install against a dev server of its own, every path in a scratch folder.
struct PipedSetup {
  explicit PipedSetup(std::size_t packageBytes) {
    for (const char* dir : {"serve", "home", "downloads", "root", "runtime"}) fs::create_directories(work / dir);
    chmod((work / "runtime").c_str(), 0700);
    writeNoise(work / "serve/lumora_1.0.0_all.deb", packageBytes);
    server.emplace(work / "serve");
    environment.set("LUMORA_TEST_SERVER", server->url("").c_str());
    environment.set("LUMORA_TEST_INSTALL_ROOT", (work / "root").c_str());
    environment.set("LUMORA_TEST_ELEVATION", "/bin/false");  // never reached; refuses if it were
    environment.set("XDG_DATA_HOME", (work / "home").c_str());
    environment.set("XDG_RUNTIME_DIR", (work / "runtime").c_str());  // a run lock of its own
    environment.set("TMPDIR", (work / "downloads").c_str());
    environment.set("LANG", "C");
    environment.set("TERM", "xterm");  // a terminal type alone brings no colour into a pipe
    environment.set("NO_COLOR", nullptr);
  }

  test_support::TempDir work;
  std::optional<test_support::TestServer> server;
  test_support::ScopedEnv environment;
};

TEST(PipedRun, TheDownloadIsAFewPlainLines) {
  PipedSetup setup(16 * 1024 * 1024);

  std::string output;
  int status = -1;
  ASSERT_TRUE(process_helper::ExecuteProcessWithOutput(LUMORA_INSTALL_UNDER_TEST, {"--yes"}, output, status));
  EXPECT_EQ(status, 1) << output;
  EXPECT_EQ(output.find('\r'), std::string::npos) << output;
  EXPECT_EQ(output.find('\033'), std::string::npos) << output;

  int downloading = 0;
  bool wholePackage = false;
  for (const auto& line : linesOf(output)) {
    if (line.find("Downloading, please wait...") == std::string::npos) continue;
    ++downloading;
    wholePackage = wholePackage || line.find("16.0/16.0 MiB") != std::string::npos;
  }
  EXPECT_GE(downloading, 2) << output;
  EXPECT_LE(downloading, 21) << output;
  EXPECT_TRUE(wholePackage) << output;
  EXPECT_NE(output.find("Verifying, please wait..."), std::string::npos) << output;
  EXPECT_NE(output.find("Failure code: "), std::string::npos) << output;
}

// Whoever reads the pipe (tee, a log collector) follows the run while it happens: a line is not
// held back in the program's buffer until it ends.
TEST(PipedRun, EachLineReachesThePipeAtOnce) {
  PipedSetup setup(16 * 1024 * 1024);
  // Half the package, then silence: the run waits in the download for a minute.
  (*setup.server)->setFault("/packages/", "stall:8388608");

  int fds[2];
  ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  const char* const argv[] = {LUMORA_INSTALL_UNDER_TEST, "--yes", nullptr};
  pid_t child = -1;
  ASSERT_EQ(0, posix_spawn(&child, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ));
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);

  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (output.find("Downloading, please wait...") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fds[0], POLLIN, 0};
    if (poll(&ready, 1, 200) <= 0) continue;
    char buffer[4096];
    const ssize_t got = read(fds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    output.append(buffer, static_cast<std::size_t>(got));
  }
  int status = 0;
  EXPECT_EQ(0, waitpid(child, &status, WNOHANG)) << "the run ended early:\n" << output;
  EXPECT_NE(output.find("Downloading, please wait..."), std::string::npos) << output;
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  close(fds[0]);
}

#endif

}  // namespace
