// The run lock on its own: where the run folder is, and what a second holder sees. The real
// front ends meet it in tests/cli and tests/ui.
#include "run_lock.h"

#include <gtest/gtest.h>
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

TEST(RunFolder, IsThePrivateRuntimeDirectoryElseAPrivateFolderInTheSharedOne) {
  struct Case {
    const char* what;
    std::function<std::string(const TempDir& dir)> runtime;  // the XDG_RUNTIME_DIR value
    bool usesRuntime;
  } cases[] = {
      {"private runtime directory",
       [](const TempDir& d) {
         fs::create_directory(d / "run");
         fs::permissions(d / "run", fs::perms::owner_all);
         return (d / "run").string();
       },
       true},
      {"runtime directory others may enter",
       [](const TempDir& d) {
         fs::create_directory(d / "run");
         fs::permissions(d / "run", static_cast<fs::perms>(0755));
         return (d / "run").string();
       },
       false},
      {"link to a private directory",
       [](const TempDir& d) {
         fs::create_directory(d / "real");
         fs::permissions(d / "real", fs::perms::owner_all);
         fs::create_directory_symlink(d / "real", d / "run");
         return (d / "run").string();
       },
       false},
      {"relative path", [](const TempDir&) { return std::string("run"); }, false},
      {"missing directory", [](const TempDir& d) { return (d / "none").string(); }, false},
      {"unset", [](const TempDir&) { return std::string(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path shared = dir / "tmp";
    fs::create_directory(shared);
    fs::permissions(shared, static_cast<fs::perms>(01777));
    const std::string runtime = c.runtime(dir);
    std::string error;
    const std::string folder =
        run_lock::detail::runFolderFrom(runtime.empty() ? nullptr : runtime.c_str(), shared.string(), error);
    EXPECT_EQ(folder, c.usesRuntime ? runtime : (shared / runName()).string()) << error;
  }
}

TEST(RunFolder, ATakenNameInTheSharedDirectoryIsRefusedNotReplaced) {
  if (!test_support::otherUserAvailable()) GTEST_SKIP() << "needs root and setpriv to play another user";
  TempDir dir;
  fs::permissions(dir.path(), static_cast<fs::perms>(0711));
  const fs::path shared = dir / "tmp";
  fs::create_directory(shared);
  fs::permissions(shared, static_cast<fs::perms>(01777));
  const fs::path planted = shared / runName();
  for (const char* plant : {"mkdir -m 0777 ", "ln -s /root "}) {
    SCOPED_TRACE(plant);
    ASSERT_EQ(test_support::runAsOtherUser(plant + planted.string()), 0);
    std::string error;
    EXPECT_EQ(run_lock::detail::runFolderFrom(nullptr, shared.string(), error), "");
    EXPECT_NE(error.find(planted.string()), std::string::npos) << error;
    // A fresh folder would not be found by the next front end, so there is none.
    EXPECT_EQ(std::distance(fs::directory_iterator(shared), fs::directory_iterator()), 1);
    fs::remove(planted);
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
