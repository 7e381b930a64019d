// What the root program says while apt works, as it happens: that it waits for the package
// manager's lock another program holds (and gives up past its limit, with that cause), and
// what the package manager is doing while a maintainer script takes its time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <vector>

#include "install_support.h"
#include "support/temp_dir.h"
#include "support/throwaway_system.h"

namespace {

using namespace install_test;
using macos_safe_process::InstallActivity;
using macos_safe_process::InstallOutcome;
using Kind = InstallActivity::Kind;

// Another program holding the package manager's lock, as an automatic update does at boot: a
// child process with an fcntl write lock on dpkg's front-end lock, until release().
class LockHolder {
 public:
  LockHolder() {
    int ready[2], hold[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      const int lock = open("/var/lib/dpkg/lock-frontend", O_RDWR | O_CREAT | O_CLOEXEC, 0640);
      struct flock range {};
      range.l_type = F_WRLCK;
      range.l_whence = SEEK_SET;
      if (lock < 0 || fcntl(lock, F_SETLKW, &range) != 0) _exit(1);
      char byte = 1;
      if (write(ready[1], &byte, 1) != 1) _exit(1);
      close(hold[1]);
      while (read(hold[0], &byte, 1) > 0) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    release_ = hold[1];
    char byte = 0;
    held_ = pid_ > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
  }
  ~LockHolder() { release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool held() const { return held_; }
  void release() {
    if (release_ >= 0) close(release_);
    release_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

// The activities of one run, as they arrive on the installing thread.
class Activities {
 public:
  macos_safe_process::ActivityCallback callback() {
    return [this](const InstallActivity& activity) {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back(activity);
    };
  }
  std::vector<InstallActivity> seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  bool any(Kind kind, const std::string& text = "") const {
    const auto all = seen();
    return std::any_of(all.begin(), all.end(), [&](const InstallActivity& a) {
      return a.kind == kind && a.text.find(text) != std::string::npos;
    });
  }
  std::vector<Kind> kinds() const {
    std::vector<Kind> out;
    for (const auto& activity : seen()) out.push_back(activity.kind);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<InstallActivity> seen_;
};

class InstallActivities : public testing::Test {
 protected:
  void SetUp() override { LUMORA_SKIP_OUTSIDE_THROWAWAY_SYSTEM(); }
  void TearDown() override {
    if (test_support::insideThrowawaySystem()) test_support::purgePackages({"lumora-case"});
  }
  static void expectConsistent() {
    EXPECT_EQ(test_support::dpkgAudit(), "");
    std::string check;
    EXPECT_TRUE(test_support::aptCheckPasses(&check)) << check;
  }
  test_support::TempDir dir;
};

TEST_F(InstallActivities, TheRunWaitsForTheLockSaysSoAndThenInstalls) {
  const Package package = makeSignedPackage(dir.path(), recipe("lumora-case"));
  LockHolder other;
  ASSERT_TRUE(other.held());
  Activities activities;
  BackgroundInstall run(package, {"Lumora Demo Signer"}, activities.callback());
  // The lock is let go once the run has said that it waits for it.
  ASSERT_TRUE(waitUntil([&] { return activities.any(Kind::WaitingForLock); }, milliseconds(30000)));
  other.release();
  const auto result = run.finish();

  EXPECT_EQ(result.outcome, InstallOutcome::Installed) << result.errorText;
  const auto kinds = activities.kinds();
  const auto waiting = std::find(kinds.begin(), kinds.end(), Kind::WaitingForLock);
  const auto free = std::find(kinds.begin(), kinds.end(), Kind::LockFree);
  EXPECT_LT(waiting, free);
  // The package manager did nothing before the wait ended.
  EXPECT_EQ(std::find(kinds.begin(), free, Kind::Action), free);
  EXPECT_TRUE(activities.any(Kind::WaitingForLock, std::to_string(macos_safe_process::kLockWaitSeconds)));
  EXPECT_EQ(test_support::packageState("lumora-case"), "ii 1.0");
  expectConsistent();
}

TEST_F(InstallActivities, ALockHeldPastTheLimitFailsWithItsCause) {
  const Package package = makeSignedPackage(dir.path(), recipe("lumora-case"));
  macos_safe_process::detail::setLockWaitForTesting(2);
  LockHolder other;
  ASSERT_TRUE(other.held());
  Activities activities;
  const auto result = BackgroundInstall(package, {"Lumora Demo Signer"}, activities.callback()).finish();
  other.release();

  EXPECT_EQ(result.outcome, InstallOutcome::Failed);
  EXPECT_EQ(result.cause, InstallCause::LockTimeout);
  EXPECT_EQ(result.rootStatus, 74);
  EXPECT_TRUE(activities.any(Kind::WaitingForLock, "2"));
  EXPECT_FALSE(activities.any(Kind::LockFree));
  EXPECT_FALSE(activities.any(Kind::Action));
  EXPECT_EQ(test_support::packageState("lumora-case"), "");
  expectConsistent();
}

// A postinst that takes its time (until the test opens its gate): what the package manager is
// doing reaches the front end while the script still runs, not once the install has ended.
TEST_F(InstallActivities, ALongMaintainerScriptIsVisiblyAlive) {
  PackageRecipe slow = recipe("lumora-case");
  const fs::path started = dir / "postinst-started", gate = dir / "postinst-gate";
  slow.postinst = ": > '" + started.string() + "'\ni=0\nwhile [ ! -e '" + gate.string() +
                  "' ] && [ \"$i\" -lt 1200 ]; do /bin/sleep 0.05; i=$((i + 1)); done";
  const Package package = makeSignedPackage(dir.path(), slow);
  Activities activities;
  BackgroundInstall run(package, {"Lumora Demo Signer"}, activities.callback());
  const bool aliveWhileRunning = waitUntil(
      [&] { return fs::exists(started) && activities.any(Kind::Action, "lumora-case"); }, milliseconds(30000));
  test_support::writeFile(gate, "");
  const auto result = run.finish();

  EXPECT_TRUE(aliveWhileRunning) << "no action of the package manager while its script ran";
  EXPECT_EQ(result.outcome, InstallOutcome::Installed) << result.errorText;
  // Each action is the package manager's own text, without its package and percent fields.
  for (const auto& activity : activities.seen()) {
    if (activity.kind != Kind::Action) continue;
    EXPECT_FALSE(activity.text.empty());
    EXPECT_FALSE(std::isdigit(static_cast<unsigned char>(activity.text.front()))) << activity.text;
  }
  EXPECT_EQ(test_support::packageState("lumora-case"), "ii 1.0");
  expectConsistent();
}

}  // namespace
