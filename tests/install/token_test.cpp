// The authorization token is a secret of one run: every local user can read the command lines
// in /proc, and root can read every environment there. During a run the token appears in
// neither, from the moment the root program gets it to the end of dpkg.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "install_support.h"
#include "support/temp_dir.h"
#include "support/throwaway_system.h"

namespace {

using namespace install_test;
using macos_safe_process::InstallOutcome;

// Looks through every process's command line and environment; each one showing `secret` is a
// failure. Returns the names of the processes it saw.
std::set<std::string> scanForSecret(const std::string& secret) {
  std::set<std::string> seen;
  for (const auto& process : processes()) {
    seen.insert(process.comm);
    for (const char* part : {"cmdline", "environ"}) {
      const std::string text = readProcFile("/proc/" + std::to_string(process.pid) + "/" + part);
      EXPECT_EQ(text.find(secret), std::string::npos)
          << "the token is in /proc/" << process.pid << "/" << part << " (" << process.comm << ")";
    }
  }
  return seen;
}

TEST(RootProgramToken, InNoCommandLineAndNoEnvironmentDuringARun) {
  LUMORA_SKIP_OUTSIDE_THROWAWAY_SYSTEM();
  test_support::TempDir dir;
  const Package package = makeSignedPackage(dir.path(), recipe("lumora-gated", 4096, true));
  ElevationStandIn standIn(dir.path());

  BackgroundInstall run(package);
  ASSERT_TRUE(waitUntil([&] { return standIn.token().size() == 36; }, milliseconds(20000)));
  const std::string token = standIn.token();
  int scans = 0;
  bool sawDpkg = false;
  // Scans run until dpkg waits at the gate, and a few more while it does: apt, dpkg and the
  // package's script are then all running.
  waitUntil(
      [&] {
        const auto seen = scanForSecret(token);
        ++scans;
        if (!fs::exists(package.preinstStarted)) return false;
        sawDpkg = sawDpkg || seen.count("dpkg");
        return scans > 200 || sawDpkg;
      },
      milliseconds(30000));
  for (int more = 0; more < 5; ++more) scanForSecret(token);
  test_support::writeFile(package.gate, "");
  const auto result = run.finish();
  EXPECT_EQ(result.outcome, InstallOutcome::Installed) << result.output;
  EXPECT_TRUE(sawDpkg);
  test_support::purgePackages({package.name});
  EXPECT_EQ(result.output.find(token), std::string::npos);
}

// The notice to the listener is the one step that hands the token to another program. A
// listener whose queue is full keeps that program waiting for its second of grace, long
// enough to look at it.
TEST(RootProgramToken, TheNoticeTakesItThroughAPipe) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  test_support::TempDir dir;
  const std::string source = (dir / "p.deb").string();
  test_support::writeFile(source, std::string(4096, 'p'));
  macos_safe_process::CommandPlan plan;
  ASSERT_TRUE(macos_safe_process::buildVerifiedInstallCommand(source, 4096, std::string(32, 'a'),
                                                              {"Lumora Demo Signer"}, plan));

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof(address));

  std::vector<std::string> argv = {macos_safe_process::kSessionProgram, "--wait", plan.executable};
  argv.insert(argv.end(), plan.arguments.begin(), plan.arguments.begin() + macos_safe_process::kPackagePath);
  argv.push_back(std::to_string(ntohs(address.sin_port)));
  argv.insert(argv.end(), plan.arguments.begin() + macos_safe_process::kPackagePath, plan.arguments.end());
  const std::string token = "c0ffee00-secret-token-" + std::to_string(getpid());
  std::string out, err;
  int status = -1;
  std::thread run([&] { macos_safe_process::detail::runAndWait(argv, token + "\n", out, err, status); });

  bool sawNotice = false;
  waitUntil(
      [&] {
        for (const auto& process : processes()) {
          const std::string cmdline = readProcFile("/proc/" + std::to_string(process.pid) + "/cmdline");
          sawNotice = sawNotice || (process.comm == "bash" && cmdline.find("lumora-notice") != std::string::npos);
        }
        if (sawNotice) scanForSecret(token);
        return sawNotice;
      },
      milliseconds(10000));
  run.join();
  close(filler);
  close(listener);
  EXPECT_TRUE(sawNotice);
  EXPECT_EQ(status, 67) << err;
  EXPECT_EQ(err.find(token), std::string::npos);
}

}  // namespace
