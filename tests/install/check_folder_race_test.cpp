// Another local user against the root program's scratch: folders in /tmp named as check
// folders once were, swapped for links to a root-only place and to a FIFO while real runs go
// on as root. Root creates nothing through them and never waits on them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "install_support.h"
#include "support/other_user.h"
#include "support/settings_override.h"
#include "support/temp_dir.h"

namespace {

using namespace install_test;
using macos_safe_process::InstallOutcome;

constexpr int kRacerSeconds = 3;

// The racer: a folder of its own at the pattern, taken away and put back again and again, in
// between a link to a root-owned folder (which passes an owner test that follows links), a link
// to `target` and a link to `fifo`, until `stop` appears or its time is up.
std::string racerScript(const fs::path& rootFolder, const fs::path& target, const fs::path& fifo,
                        const fs::path& stop) {
  return "d=$(mktemp -d /tmp/lumora-check.XXXXXXXXXX) || exit 1\n"
         "end=$(($(date +%s) + " + std::to_string(kRacerSeconds) + "))\n"
         "while [ ! -e '" + stop.string() + "' ] && [ \"$(date +%s)\" -lt \"$end\" ]; do\n"
         "  mv \"$d\" \"$d.x\"; ln -s '" + rootFolder.string() + "' \"$d\"; rm -f \"$d\"\n"
         "  ln -s '" + target.string() + "' \"$d\"; rm -f \"$d\"\n"
         "  ln -s '" + fifo.string() + "' \"$d\"; rm -f \"$d\"; mv \"$d.x\" \"$d\"\n"
         "done\n"
         "rm -rf \"$d\" \"$d.x\"\n";
}

TEST(SharedCheckFolders, ARacerSwappingLinksMakesRootCreateNothingAndWaitForNothing) {
  if (!test_support::otherUserAvailable()) GTEST_SKIP() << "needs root and setpriv to play another user";
  test_support::TempDir dir;
  fs::permissions(dir.path(), fs::perms(0711));
  const fs::path rootOnly = dir / "root-only";
  fs::create_directory(rootOnly);
  fs::permissions(rootOnly, fs::perms::owner_all);
  const fs::path target = rootOnly / "created-by-root";
  const fs::path attacker = dir / "attacker";
  fs::create_directory(attacker);
  ASSERT_EQ(chown(attacker.c_str(), test_support::kOtherUid, test_support::kOtherUid), 0);
  const fs::path fifo = attacker / "fifo";
  ASSERT_EQ(test_support::runAsOtherUser("mkfifo '" + fifo.string() + "'"), 0);
  const fs::path stop = dir / "stop";

  // Every run ends at the subject rule, before anything is installed.
  const Package package = makeSignedPackage(dir.path(), recipe("lumora-race", 4096));

  int racerStatus = -1;
  std::thread racer([&] { racerStatus = test_support::runAsOtherUser(racerScript(rootOnly, target, fifo, stop)); });
  // Joined on every way out of the test.
  struct Joiner {
    std::thread& thread;
    fs::path stop;
    ~Joiner() {
      test_support::writeFile(stop, "");
      if (thread.joinable()) thread.join();
    }
  } joiner{racer, stop};
  // Whole runs up to the subject rule, each past its checks, while the racer swaps.
  int runs = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kRacerSeconds - 1);
  while (runs < 2 || std::chrono::steady_clock::now() < until) {
    BackgroundInstall run(package, {"Another Signer"});
    const auto result = run.finish(milliseconds(20000));
    EXPECT_EQ(result.output, "Lumora installer validation failed: subject-mismatch (69)") << "run " << runs;
    ++runs;
  }
  test_support::writeFile(stop, "");
  racer.join();
  EXPECT_EQ(racerStatus, 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << "root created a file through the racer's link";
  EXPECT_TRUE(fs::is_empty(rootOnly));
  struct stat info {};
  ASSERT_EQ(lstat(fifo.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

}  // namespace
