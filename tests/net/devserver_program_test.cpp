// The lumora-devserver program itself, as a child process.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "net_client.h"
#include "support/dev_server_fixture.h"
#include "support/temp_dir.h"

namespace {

// The cases run the server binary as a child process with its standard output on a pipe, and judge
// it by what it prints, serves and returns as exit status. spawnServer hands over a Child whose
// pid stays -1 on failure; the caller must reap the pid with waitpid and close the stream. With
// port 0 the system picks the port, so a test has to read the printed address before it can send a
// request.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
};

Child spawnServer(const std::vector<std::string>& args) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  std::vector<char*> argv;
  std::string program = LUMORA_DEVSERVER_PATH;
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  // argv points into these copies, so they must not move or go away before posix_spawn has
  // returned.
  for (auto& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  Child child;
  if (posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  // The parent's write end is closed by now; otherwise a read would never see end of file after
  // the child exits.
  child.out = ::fdopen(pipeFds[0], "r");
  return child;
}

// End of file and a blank line both give an empty string. The newline is cut so that a path can be
// appended to the address.
std::string readLine(FILE* in) {
  char buffer[512] = {};
  if (!std::fgets(buffer, sizeof buffer, in)) return {};
  std::string line = buffer;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

TEST(DevServerProgram, ServesUntilSigtermAndExitsCleanly) {
  test_support::TempDir root;
  test_support::writeFile(root / "demo_1.0.0_amd64.deb", "package bytes");
  for (int signal : {SIGTERM, SIGINT}) {
    Child child = spawnServer({"--root", root.str(), "--port", "0", "--tls12-port", "0", "--quiet"});
    ASSERT_GT(child.pid, 0);
    const std::string base = readLine(child.out);
    const std::string tls12 = readLine(child.out);
    ASSERT_EQ(base.compare(0, 18, "https://127.0.0.1:"), 0) << base;
    EXPECT_NE(tls12.find("(TLS 1.2 only)"), std::string::npos) << tls12;

    EXPECT_EQ(net_test::fetch(base + "/packages/demo_1.0.0_amd64.deb").body, "package bytes");
    EXPECT_EQ(net_test::fetch(base + "/fault/status:503/packages/demo_1.0.0_amd64.deb").status, 503);

    ::kill(child.pid, signal);
    int status = 0;
    ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
    // A signal left to its default action would kill the child and make this false, so it holds
    // only if the program handles the signal and exits by itself.
    EXPECT_TRUE(WIFEXITED(status)) << signal;
    EXPECT_EQ(WEXITSTATUS(status), 0) << signal;
    std::fclose(child.out);
  }
}

TEST(DevServerProgram, BadUsageAndMissingRootFail) {
  struct Row {
    std::vector<std::string> args;
    int exitCode;
  };
  test_support::TempDir root;
  // Exit code 2 stands for arguments that cannot be used, such as port 99999 above the limit of
  // 65535; 1 stands for well-formed arguments with which the server cannot start.
  const Row rows[] = {
      {{}, 2},
      {{"--port", "99999", "--root", root.str()}, 2},
      {{"--root"}, 2},
      {{"--bogus", "x"}, 2},
      {{"--root", (root / "missing").string(), "--port", "0"}, 1},
      {{"--root", root.str(), "--port", "0", "--cert", (root / "none.pem").string()}, 1},
  };
  for (const auto& row : rows) {
    Child child = spawnServer(row.args);
    ASSERT_GT(child.pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), row.exitCode) << (row.args.empty() ? "" : row.args[0]);
    std::fclose(child.out);
  }
}

}  // namespace
