// The root program killed outright at its steps and at random moments: a kill leaves at most
// one staged package copy behind, and the next run installs and removes what the killed run
// left in /root and /tmp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <random>
#include <set>
#include <sstream>

#include "install_support.h"
#include "support/temp_dir.h"
#include "support/throwaway_system.h"

namespace {

using namespace install_test;
using macos_safe_process::InstallOutcome;

// Large enough that copy, MD5 and signature check each take a while to catch.
constexpr std::size_t kPayload = 64u << 20;
// Random moments need no step to last; a smaller package makes more runs fit.
constexpr std::size_t kRandomMomentsPayload = 16u << 20;

// The whole session killed outright; only the root program's shell killed outright (its children
// run on); or only the shell asked to stop, as pkexec does when the front end goes away.
enum class Victim { Session, Shell, ShellTerminated };

struct KillCase {
  const char* name;
  const char* step;  // the process to catch at work, or nullptr for dpkg at the gate
  Victim victim;
  // Another process that must be at work at the same moment: its name, or an argument of its
  // command line.
  const char* beside = nullptr;
};

bool isProcess(const Process& process, const char* what) {
  if (process.comm == what) return true;
  std::istringstream arguments(readProcFile("/proc/" + std::to_string(process.pid) + "/cmdline"));
  for (std::string argument; std::getline(arguments, argument, '\0');) {
    if (argument == what) return true;
  }
  return false;
}

void PrintTo(const KillCase& c, std::ostream* out) { *out << c.name; }

std::set<fs::path> stagingFolders() {
  std::set<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/root", ec)) {
    if (entry.path().filename().string().rfind("LumoraInstaller.", 0) == 0) found.insert(entry.path());
  }
  return found;
}

// Staging folders that the next run would remove as stale (their lock file held by nobody, or
// empty and without one), and how many of them hold a package copy.
int staleStagingFolders(int* withPackage) {
  int stale = 0;
  if (withPackage) *withPackage = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/root", ec)) {
    if (entry.path().filename().string().rfind("LumoraInstaller.", 0) != 0) continue;
    const int lock = open((entry.path() / "lock").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    const bool free = lock < 0 ? fs::is_empty(entry.path(), ec) && !ec : flock(lock, LOCK_EX | LOCK_NB) == 0;
    if (lock >= 0) close(lock);
    if (!free) continue;
    ++stale;
    if (withPackage && fs::exists(entry.path() / "Lumora_Installer.deb", ec)) ++*withPackage;
  }
  return stale;
}

class KillFixture {
 protected:
  void prepare(std::size_t payload) {
    package = makeSignedPackage(dir.path(), recipe("lumora-large", payload, true));
    standIn = std::make_unique<ElevationStandIn>(dir.path());
  }
  void forget() {
    if (test_support::insideThrowawaySystem()) test_support::purgePackages({package.name});
  }
  // A run that nothing stops, not even the gate.
  void expectCleanInstall() {
    test_support::writeFile(package.gate, "");
    standIn->reset();
    BackgroundInstall next(package);
    const auto result = next.finish();
    EXPECT_EQ(result.outcome, InstallOutcome::Installed) << result.output << "\n" << result.errorText;
    EXPECT_EQ(dpkgStatus(package.name), "install ok installed");
    EXPECT_EQ(test_support::dpkgAudit(), "");
  }
  test_support::TempDir dir;
  Package package;
  std::unique_ptr<ElevationStandIn> standIn;
};

class Kills : public KillFixture, public testing::TestWithParam<KillCase> {
 protected:
  void SetUp() override {
    LUMORA_SKIP_OUTSIDE_THROWAWAY_SYSTEM();
    prepare(kPayload);
  }
  void TearDown() override { forget(); }
};

TEST_P(Kills, TheNextRunInstallsAndRemovesWhatTheKilledRunLeft) {
  const KillCase& c = GetParam();
  std::string staging, checkFolder;
  pid_t rootProgram = 0;
  // A step can end between two looks; then the run is killed and tried again.
  for (int attempt = 0; attempt < 3 && staging.empty(); ++attempt) {
    standIn->reset();
    fs::remove(package.preinstStarted);
    BackgroundInstall run(package);
    rootProgram = standIn->waitForRootProgram();
    ASSERT_GT(rootProgram, 0);
    pid_t worker = 0;
    bool passed = false;
    waitUntil(
        [&] {
          const auto members = sessionMembers(rootProgram);
          bool besideRuns = !c.beside;
          for (const auto& member : members) {
            if (c.beside && isProcess(member, c.beside)) besideRuns = true;
          }
          for (const auto& member : members) {
            if (c.step && member.comm == c.step && besideRuns) worker = member.pid;
          }
          const bool atGate = fs::exists(package.preinstStarted);
          if (!c.step && atGate) worker = rootProgram;
          passed = worker == 0 && (atGate || members.empty());
          return worker != 0 || passed;
        },
        milliseconds(60000));
    if (worker != 0) {
      staging = stagingFolderOf(rootProgram);
      const std::string errors = folderOfDescriptor(worker, 2);
      if (errors.rfind("/tmp/", 0) == 0) checkFolder = errors;
    }
    if (worker != 0 && c.victim != Victim::Session) {
      kill(rootProgram, c.victim == Victim::Shell ? SIGKILL : SIGTERM);
    } else {
      killSession(rootProgram);
    }
    // The front end hears the end of the run only once the package manager that a killed shell
    // left running has ended, so dpkg must not wait at the gate for it.
    if (!c.step) test_support::writeFile(package.gate, "");
    EXPECT_NE(run.finish().outcome, InstallOutcome::Installed);
  }
  ASSERT_FALSE(staging.empty()) << "never caught the root program at " << (c.step ? c.step : "dpkg");
  // What a killed shell left running ends on its own (dpkg at the gate once it opens).
  test_support::writeFile(package.gate, "");
  ASSERT_TRUE(waitForSessionEnd(rootProgram, milliseconds(60000)));
  // A program that was asked to stop cleans up after itself.
  if (c.victim == Victim::ShellTerminated) {
    EXPECT_FALSE(fs::exists(staging)) << staging;
  }

  expectCleanInstall();
  EXPECT_FALSE(fs::exists(staging)) << staging;
  if (!checkFolder.empty()) {
    EXPECT_FALSE(fs::exists(checkFolder)) << checkFolder;
  }
  EXPECT_EQ(staleStagingFolders(nullptr), 0);
}

INSTANTIATE_TEST_SUITE_P(RootProgram, Kills,
                         testing::Values(KillCase{"WhileCopying", "perl", Victim::Session},
                                         KillCase{"WhileHashing", "md5sum", Victim::Session},
                                         KillCase{"ShellWhileCheckingTheSignature", "openssl", Victim::Shell},
                                         KillCase{"WhileHashingAndChecking", "md5sum", Victim::Session,
                                                  "lumora-package-check"},
                                         KillCase{"ShellWhileHashingAndChecking", "md5sum", Victim::Shell,
                                                  "lumora-package-check"},
                                         KillCase{"ShellTerminatedWhileHashingAndChecking", "md5sum",
                                                  Victim::ShellTerminated, "lumora-package-check"},
                                         KillCase{"InDpkg", nullptr, Victim::Session},
                                         KillCase{"ShellInDpkg", nullptr, Victim::Shell}),
                         [](const testing::TestParamInfo<KillCase>& row) { return std::string(row.param.name); });

class KillsAtRandomMoments : public KillFixture, public testing::Test {
 protected:
  void SetUp() override {
    LUMORA_SKIP_OUTSIDE_THROWAWAY_SYSTEM();
    prepare(kRandomMomentsPayload);
  }
  void TearDown() override { forget(); }
};

TEST_F(KillsAtRandomMoments, LeaveAtMostOnePackageCopy) {
  const std::set<fs::path> before = stagingFolders();
  const auto start = std::chrono::steady_clock::now();
  expectCleanInstall();
  const auto whole = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<long> moment(0, whole.count());
  int leftCopies = 0;
  for (int kill = 0; kill < 8; ++kill) {
    standIn->reset();
    BackgroundInstall run(package);
    const pid_t rootProgram = standIn->waitForRootProgram();
    ASSERT_GT(rootProgram, 0);
    std::this_thread::sleep_for(milliseconds(moment(random)));
    killSession(rootProgram);
    run.finish();
    int copies = 0;
    staleStagingFolders(&copies);
    EXPECT_LE(copies, 1) << "after kill " << kill;
    leftCopies += copies;
  }
  RecordProperty("kills_that_left_a_copy", leftCopies);
  expectCleanInstall();
  EXPECT_EQ(staleStagingFolders(nullptr), 0);
  // Not even a folder that the next run would no longer know for its own, such as one whose lock
  // file a kill in the clean-up had removed before the rest.
  for (const auto& folder : stagingFolders()) {
    EXPECT_TRUE(before.count(folder)) << "left behind: " << folder;
  }
}

// What a run removes from /root before it stages: only stale folders of its own.
TEST(StaleStaging, ARunRemovesOnlyStaleFoldersOfItsOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  test_support::TempDir dir;
  const std::string tag = std::to_string(getpid() % 100000 + 100000);  // six digits
  auto name = [&](const char* four) { return fs::path("/root/LumoraInstaller." + tag + four); };
  const fs::path outside = dir / "outside";
  fs::create_directory(outside);
  test_support::writeFile(outside / "keep", "k");
  struct Plant {
    fs::path path;
    const char* kind;
    bool removed;
  } plants[] = {
      {name("stal"), "unlocked lock file and a package copy", true},
      {name("empt"), "empty, no lock file (killed before locking)", true},
      {name("held"), "lock file held by a living run", false},
      {name("othr"), "content but no lock file: not of this program", false},
      {name("user"), "owned by another user", false},
      {name("link"), "a link to a folder elsewhere", false},
      {fs::path("/root/LumoraInstaller." + tag), "a name mktemp never makes", false},
  };
  int held = -1;
  for (const auto& plant : plants) {
    const std::string kind = plant.kind;
    if (kind.rfind("a link", 0) == 0) {
      fs::create_directory_symlink(outside, plant.path);
      continue;
    }
    fs::create_directory(plant.path);
    if (kind.rfind("empty", 0) == 0) continue;
    test_support::writeFile(plant.path / "Lumora_Installer.deb", "copy");
    if (kind.find("no lock") == std::string::npos) test_support::writeFile(plant.path / "lock", "");
    if (kind.rfind("lock file held", 0) == 0) {
      held = open((plant.path / "lock").c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    }
    if (kind.rfind("owned by another", 0) == 0) {
      ASSERT_EQ(chown(plant.path.c_str(), 65534, 65534), 0);
      ASSERT_EQ(chown((plant.path / "lock").c_str(), 65534, 65534), 0);
    }
  }
  const Package missing = claimedPackage((dir / "missing.deb").string(), 4096, std::string(32, 'a'));
  EXPECT_EQ(BackgroundInstall(missing).finish().output, "Lumora installer validation failed: source-type (65)");
  for (const auto& plant : plants) {
    EXPECT_EQ(!fs::exists(fs::symlink_status(plant.path)), plant.removed) << plant.kind;
    std::error_code ec;
    fs::remove_all(plant.path, ec);
  }
  EXPECT_TRUE(fs::exists(outside / "keep"));
  if (held >= 0) close(held);
}

}  // namespace
