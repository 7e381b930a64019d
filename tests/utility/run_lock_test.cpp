// The run lock on its own: where the run folder is, and what a second holder sees. The real
// front ends meet it in tests/cli and tests/ui.
#include "install/run_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iterator>

#include "support/other_user.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using test_support::TempDir;

namespace {

std::string runName() { return "lumora-run-" + std::to_string(getuid()); }

// Stand-ins for the places of a run folder, in a test's own directory.
struct Stage {
  TempDir dir;
  fs::path shared = dir / "tmp";     // /tmp
  fs::path system = dir / "run";     // /run
  fs::path home = dir / "home";      // the password database's home
  Stage() {
    fs::create_directory(shared);
    fs::permissions(shared, static_cast<fs::perms>(01777));
    fs::create_directory(system);
    fs::permissions(system, static_cast<fs::perms>(0755));
    fs::create_directory(home);
    fs::permissions(home, static_cast<fs::perms>(0750));
  }
};

TEST(RunFolder, IsThePrivateRuntimeDirectoryElseOneNobodyElseCanMakeFirst) {
  struct Case {
    const char* what;
    std::function<std::string(const Stage& stage)> runtime;  // the XDG_RUNTIME_DIR value
    bool root;      // a system run folder is tried
    bool ownHome;   // the home is this user's own
    std::function<fs::path(const Stage& stage)> expected;
  } cases[] = {
      {"private runtime directory",
       [](const Stage& s) {
         fs::create_directory(s.dir / "xdg");
         fs::permissions(s.dir / "xdg", fs::perms::owner_all);
         return (s.dir / "xdg").string();
       },
       true, true, [](const Stage& s) { return s.dir / "xdg"; }},
      {"runtime directory others may enter, root",
       [](const Stage& s) {
         fs::create_directory(s.dir / "xdg");
         fs::permissions(s.dir / "xdg", static_cast<fs::perms>(0755));
         return (s.dir / "xdg").string();
       },
       true, true, [](const Stage& s) { return s.system / "lumora"; }},
      {"link to a private directory, a user",
       [](const Stage& s) {
         fs::create_directory(s.dir / "real");
         fs::permissions(s.dir / "real", fs::perms::owner_all);
         fs::create_directory_symlink(s.dir / "real", s.dir / "xdg");
         return (s.dir / "xdg").string();
       },
       false, true, [](const Stage& s) { return s.home / ".cache/lumora"; }},
      {"relative path", [](const Stage&) { return std::string("run"); }, false, true,
       [](const Stage& s) { return s.home / ".cache/lumora"; }},
      {"missing directory", [](const Stage& s) { return (s.dir / "none").string(); }, false, true,
       [](const Stage& s) { return s.home / ".cache/lumora"; }},
      {"unset, root", [](const Stage&) { return std::string(); }, true, false,
       [](const Stage& s) { return s.system / "lumora"; }},
      {"unset, a user without a home of their own", [](const Stage&) { return std::string(); }, false, false,
       [](const Stage& s) { return s.shared / runName(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Stage stage;
    if (!c.ownHome) fs::permissions(stage.home, static_cast<fs::perms>(0777));
    const std::string runtime = c.runtime(stage);
    run_lock::detail::Places places;
    places.runtimeDir = runtime.empty() ? nullptr : runtime.c_str();
    places.systemRunParent = c.root ? stage.system.string() : "";
    places.home = stage.home.string();
    places.sharedParent = stage.shared.string();
    std::string error;
    const std::string folder = run_lock::detail::runFolderFrom(places, error);
    EXPECT_EQ(folder, c.expected(stage).string()) << error;
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
  }
}

// What another user plants at the name in /tmp never stops a run: a user without a private
// runtime folder or a home of their own goes on in a fresh folder beside it, and root never
// looks there. The planted entry stays as it was.
TEST(RunFolder, ANamePlantedInTheSharedDirectoryNeverStopsARun) {
  if (!test_support::otherUserAvailable()) GTEST_SKIP() << "needs root and setpriv to play another user";
  Stage stage;
  fs::permissions(stage.dir.path(), static_cast<fs::perms>(0711));
  const fs::path planted = stage.shared / runName();
  for (const char* plant : {"mkdir -m 0777 ", "mkdir -m 0700 ", "ln -s /root "}) {
    SCOPED_TRACE(plant);
    ASSERT_EQ(test_support::runAsOtherUser(plant + planted.string()), 0);
    for (const bool root : {false, true}) {
      SCOPED_TRACE(root ? "root" : "a user");
      run_lock::detail::Places places;
      places.systemRunParent = root ? stage.system.string() : "";
      places.sharedParent = stage.shared.string();
      std::string error;
      const std::string folder = run_lock::detail::runFolderFrom(places, error);
      if (root) {
        EXPECT_EQ(folder, (stage.system / "lumora").string()) << error;
      } else {
        EXPECT_EQ(fs::path(folder).parent_path(), stage.shared) << error;
        EXPECT_EQ(fs::path(folder).filename().string().rfind(runName() + ".", 0), 0u) << folder;
        EXPECT_NE(error.find(planted.string()), std::string::npos) << error;
      }
      EXPECT_EQ(fs::symlink_status(folder).permissions(), fs::perms::owner_all);
      run_lock::RunLock lock(run_lock::Holder::Terminal);
      EXPECT_EQ(lock.acquire(folder), run_lock::RunLock::Result::Acquired) << lock.error();
    }
    struct stat st {};
    ASSERT_EQ(lstat(planted.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, test_support::kOtherUid) << "the planted entry was changed";
    EXPECT_FALSE(fs::exists(fs::path("/root") / "lumora.lock")) << "the link was followed";
    for (const auto& entry : fs::directory_iterator(stage.shared)) {
      if (entry.path() != planted) fs::remove_all(entry.path());
    }
    fs::remove_all(planted);
  }
}

TEST(RunLock, OneHolderAtATimeAndTheSecondWritesNothing) {
  TempDir dir;
  const fs::path lockFile = dir / "lumora.lock";
  std::string firstContent;
  {
    run_lock::RunLock window(run_lock::Holder::Window);
    ASSERT_EQ(window.acquire(dir.str()), run_lock::RunLock::Result::Acquired) << window.error();
    firstContent = test_support::readFile(lockFile);
    EXPECT_EQ(firstContent, "window " + std::to_string(getpid()) + "\n");
    EXPECT_EQ(fs::status(lockFile).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    run_lock::RunLock terminal(run_lock::Holder::Terminal);
    EXPECT_EQ(terminal.acquire(dir.str()), run_lock::RunLock::Result::Busy);
    EXPECT_EQ(terminal.holder(), run_lock::Holder::Window);
    EXPECT_EQ(terminal.refusal(), "Another Lumora installation is running.");
    EXPECT_EQ(test_support::readFile(lockFile), firstContent);
  }
  // Released with its holder: the next one takes it and names itself.
  run_lock::RunLock next(run_lock::Holder::Terminal);
  ASSERT_EQ(next.acquire(dir.str()), run_lock::RunLock::Result::Acquired);
  EXPECT_EQ(test_support::readFile(lockFile), "lumora-install " + std::to_string(getpid()) + "\n");
  run_lock::RunLock window(run_lock::Holder::Window);
  EXPECT_EQ(window.acquire(dir.str()), run_lock::RunLock::Result::Busy);
  EXPECT_EQ(window.holder(), run_lock::Holder::Terminal);
}

TEST(RunLock, ReleasedForAnotherRunAndTakenAgainAfterIt) {
  // The window holds the lock for a run only: between runs lumora-install may take it.
  TempDir dir;
  run_lock::RunLock window(run_lock::Holder::Window);
  ASSERT_EQ(window.acquire(dir.str()), run_lock::RunLock::Result::Acquired);
  window.release();
  EXPECT_FALSE(window.held());
  {
    run_lock::RunLock terminal(run_lock::Holder::Terminal);
    ASSERT_EQ(terminal.acquire(dir.str()), run_lock::RunLock::Result::Acquired);
    EXPECT_EQ(window.acquire(dir.str()), run_lock::RunLock::Result::Busy);
    EXPECT_EQ(window.holder(), run_lock::Holder::Terminal);
    EXPECT_EQ(window.acquire(dir.str()), run_lock::RunLock::Result::Busy) << "asked again while still held";
  }
  EXPECT_EQ(window.acquire(dir.str()), run_lock::RunLock::Result::Acquired);
  EXPECT_TRUE(window.held());
  EXPECT_EQ(test_support::readFile(dir / "lumora.lock"), "window " + std::to_string(getpid()) + "\n");
}

TEST(RunLock, NoFolderOrNoLockFileIsUnavailable) {
  TempDir dir;
  run_lock::RunLock missing(run_lock::Holder::Window);
  EXPECT_EQ(missing.acquire((dir / "none").string()), run_lock::RunLock::Result::Unavailable);
  EXPECT_NE(missing.error().find("lumora.lock"), std::string::npos) << missing.error();
  EXPECT_EQ(missing.refusal().rfind("Lumora cannot start: no private run folder (" + (dir / "none").string(), 0), 0u)
      << missing.refusal();

  fs::create_directory_symlink(dir / "elsewhere", dir / "lumora.lock");
  run_lock::RunLock linked(run_lock::Holder::Window);
  EXPECT_EQ(linked.acquire(dir.str()), run_lock::RunLock::Result::Unavailable);
  EXPECT_FALSE(fs::exists(dir / "elsewhere")) << "the link was followed";
}

}  // namespace
