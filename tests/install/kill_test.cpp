// The root program killed outright at its steps and at random moments: a kill leaves at most
// one staged package copy behind, and the next run installs and removes what the killed run
// left in /root. Other runs may stage beside these tests: each counts only the staging folders
// its own runs held.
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

// Of `folders`, those still there and stale, and how many of them hold a package copy.
int staleStagingFolders(const std::set<fs::path>& folders, int* withPackage) {
  int stale = 0;
  if (withPackage) *withPackage = 0;
  for (const auto& folder : folders) {
    if (!isStaleStagingFolder(folder)) continue;
    ++stale;
    std::error_code ec;
    if (withPackage && fs::exists(folder / "Lumora_Installer.deb", ec)) ++*withPackage;
  }
  return stale;
}

// Waits `span` while the root program runs, noting the staging folder it holds, whenever it
// holds one.
void noteStagingFolder(pid_t rootProgram, milliseconds span, std::set<fs::path>& held) {
  const auto until = std::chrono::steady_clock::now() + span;
  do {
    const std::string folder = stagingFolderOf(rootProgram);
    if (!folder.empty()) held.insert(folder);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  } while (std::chrono::steady_clock::now() < until);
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
  std::set<fs::path> held;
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
      if (!staging.empty()) held.insert(staging);
      // The check routine keeps its scratch inside the staging folder, never in /tmp.
      const std::string errors = folderOfDescriptor(worker, 2);
      if (c.step && std::string(c.step) == "openssl" && !staging.empty()) {
        EXPECT_EQ(errors.rfind(staging + "/lumora-check.", 0), 0u) << errors;
      }
      if (errors.rfind(staging + "/", 0) == 0) checkFolder = errors;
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
  EXPECT_EQ(staleStagingFolders(held, nullptr), 0);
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
  const auto start = std::chrono::steady_clock::now();
  expectCleanInstall();
  const auto whole = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<long> moment(0, whole.count());
  // Every staging folder the killed runs held: a folder with content was surely held, since a
  // run locks its folder before it puts anything there.
  std::set<fs::path> held;
  int leftCopies = 0;
  for (int kill = 0; kill < 8; ++kill) {
    standIn->reset();
    BackgroundInstall run(package);
    const pid_t rootProgram = standIn->waitForRootProgram();
    ASSERT_GT(rootProgram, 0);
    noteStagingFolder(rootProgram, milliseconds(moment(random)), held);
    killSession(rootProgram);
    run.finish();
    int copies = 0;
    staleStagingFolders(held, &copies);
    EXPECT_LE(copies, 1) << "after kill " << kill;
    leftCopies += copies;
  }
  RecordProperty("kills_that_left_a_copy", leftCopies);
  expectCleanInstall();
  // Not even a folder that the next run would no longer know for its own, such as one whose lock
  // file a kill in the clean-up had removed before the rest.
  for (const auto& folder : held) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder))) << "left behind: " << folder;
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
