// The private folder rule, as another local user would attack it: whatever sits at the wanted
// name in a sticky, world-writable directory is used only when it is a real directory of ours
// that nobody else can enter, and is never changed, entered or followed otherwise.
#include "fs/private_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "support/other_user.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using test_support::TempDir;

namespace {

struct Snapshot {
  bool exists = false;
  ino_t inode = 0;
  mode_t mode = 0;
  uid_t owner = 0;
  std::string linkTarget;
  bool operator==(const Snapshot& o) const {
    return exists == o.exists && inode == o.inode && mode == o.mode && owner == o.owner && linkTarget == o.linkTarget;
  }
};

Snapshot snapshot(const fs::path& path) {
  Snapshot s;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return s;
  s = {true, st.st_ino, st.st_mode, st.st_uid, {}};
  std::error_code ec;
  if (S_ISLNK(st.st_mode)) s.linkTarget = fs::read_symlink(path, ec).string();
  return s;
}

void withMode(const fs::path& path, unsigned mode) {
  fs::create_directories(path);
  fs::permissions(path, static_cast<fs::perms>(mode));
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A sticky, world-writable directory like /tmp, reachable by the other user, and a private
// folder of ours that a planted link points at.
class SharedDirectory : public testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(dir.path(), static_cast<fs::perms>(0711));
    fs::create_directory(shared);
    fs::permissions(shared, static_cast<fs::perms>(01777));
    fs::create_directory(target);
    fs::permissions(target, fs::perms::owner_all);
  }

  // Runs a plant; false when it needs the other user and there is none.
  bool plant(const std::string& asOther, const std::function<void()>& asSelf) {
    if (asSelf) asSelf();
    if (asOther.empty()) return true;
    if (!test_support::otherUserAvailable()) return false;
    return test_support::runAsOtherUser(asOther) == 0;
  }

  TempDir dir;
  fs::path shared = dir / "shared";
  fs::path target = dir / "target";
  fs::path wanted = shared / "f";
};

struct Plant {
  const char* what;
  std::string asOther;  // a shell command for the other user; %W is the wanted path, %T the target
  std::function<void(const fs::path& wanted)> asSelf;
  const char* reason;  // empty: the wanted folder is used
};

std::string expand(std::string command, const fs::path& wanted, const fs::path& target) {
  for (std::size_t at; (at = command.find("%W")) != std::string::npos;) command.replace(at, 2, wanted.string());
  for (std::size_t at; (at = command.find("%T")) != std::string::npos;) command.replace(at, 2, target.string());
  return command;
}

const Plant kPlants[] = {
    {"nothing", "", nullptr, ""},
    {"our private folder", "", [](const fs::path& w) { withMode(w, 0700); }, ""},
    {"our folder open to others", "", [](const fs::path& w) { withMode(w, 0755); },
     "open to others (mode 0755)"},
    {"our folder others may enter", "", [](const fs::path& w) { withMode(w, 0701); },
     "open to others"},
    {"another user's private folder", "mkdir -m 0700 %W", nullptr, "belongs to another user (uid 65534)"},
    {"another user's open folder", "mkdir -m 0777 %W", nullptr, "belongs to another user"},
    {"a link to a private folder of ours", "ln -s %T %W", nullptr, "is a symbolic link"},
    {"a dangling link", "ln -s %W.gone %W", nullptr, "is a symbolic link"},
    {"a file", "touch %W", nullptr, "is not a folder"},
    {"a FIFO", "mkfifo %W", nullptr, "is not a folder"},
};

TEST_F(SharedDirectory, ClaimUsesOnlyAPrivateFolderOfOurs) {
  for (const private_dir::Fallback fallback : {private_dir::Fallback::None, private_dir::Fallback::FreshFolder}) {
    for (const Plant& p : kPlants) {
      SCOPED_TRACE(std::string(p.what) + (fallback == private_dir::Fallback::None ? ", no fallback" : ", fresh folder"));
      std::error_code ec;
      fs::remove_all(shared, ec);
      fs::create_directory(shared);
      fs::permissions(shared, static_cast<fs::perms>(01777));
      const bool planted = plant(expand(p.asOther, wanted, target), p.asSelf ? [&] { p.asSelf(wanted); }
                                                                             : std::function<void()>());
      if (!planted) {
        std::printf("skipped: planting as another user needs root and setpriv\n");
        continue;
      }
      const Snapshot before = snapshot(wanted);
      const Snapshot targetBefore = snapshot(target);

      std::string error;
      const std::string got = private_dir::claim(shared.string(), "f", fallback, error);

      if (*p.reason == '\0') {
        EXPECT_EQ(got, wanted.string());
        EXPECT_EQ(modeOf(got), 0700u);
        EXPECT_TRUE(private_dir::isPrivate(got));
        continue;
      }
      EXPECT_NE(error.find(p.reason), std::string::npos) << error;
      EXPECT_EQ(snapshot(wanted), before) << "the planted entry was changed";
      EXPECT_EQ(snapshot(target), targetBefore);
      EXPECT_TRUE(fs::is_empty(target)) << "something was written through the link";
      if (fallback == private_dir::Fallback::None) {
        EXPECT_EQ(got, "");
      } else {
        EXPECT_EQ(got.rfind(wanted.string() + ".", 0), 0u) << got;
        EXPECT_EQ(got.size(), wanted.string().size() + 7);
        EXPECT_TRUE(private_dir::isPrivate(got)) << got;
      }
    }
  }
}

TEST_F(SharedDirectory, AFolderMadeNowIsOwnerOnlyWhateverTheUmask) {
  const mode_t old = umask(0277);  // would leave the owner without write and search
  std::string error;
  const std::string got = private_dir::claim(shared.string(), "f", private_dir::Fallback::None, error);
  umask(old);
  ASSERT_EQ(got, wanted.string()) << error;
  EXPECT_EQ(modeOf(got), 0700u);
}

TEST(MakeOwn, MakesOrTightensOurFolderAndRefusesAnythingElse) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& path, const fs::path& target)> prepare;
    const char* reason;  // empty: made or tightened to 0700
    bool needsRoot;
  } cases[] = {
      {"missing, with missing parents", [](const fs::path&, const fs::path&) {}, "", false},
      {"ours and open", [](const fs::path& p, const fs::path&) { withMode(p, 0755); },
       "", false},
      {"ours and private",
       [](const fs::path& p, const fs::path&) {
         withMode(p, 0700);
         test_support::writeFile(p / "kept", "x");
       },
       "", false},
      {"a link to our folder",
       [](const fs::path& p, const fs::path& t) {
         fs::create_directories(p.parent_path());
         fs::create_directory_symlink(t, p);
       },
       "is a symbolic link", false},
      {"another user's folder",
       [](const fs::path& p, const fs::path&) {
         withMode(p, 0755);
         EXPECT_EQ(chown(p.c_str(), test_support::kOtherUid, test_support::kOtherUid), 0);
       },
       "belongs to another user", true},
      {"a file", [](const fs::path& p, const fs::path&) {
         fs::create_directories(p.parent_path());
         test_support::writeFile(p, "");
       },
       "is not a folder", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && geteuid() != 0) continue;  // only root can give a folder away
    TempDir home;
    const fs::path path = home / "data/Lumora/Logs";
    const fs::path target = home / "elsewhere";
    fs::create_directory(target);
    fs::permissions(target, static_cast<fs::perms>(0755));
    c.prepare(path, target);
    const Snapshot before = snapshot(path);

    std::string error;
    const bool ok = private_dir::makeOwn(path.string(), error);
    if (*c.reason == '\0') {
      EXPECT_TRUE(ok) << error;
      EXPECT_EQ(modeOf(path.string()), 0700u);
      if (fs::exists(path / "kept")) {
        EXPECT_EQ(test_support::readFile(path / "kept"), "x");
      }
    } else {
      EXPECT_FALSE(ok);
      EXPECT_NE(error.find(c.reason), std::string::npos) << error;
      EXPECT_EQ(snapshot(path), before);
      EXPECT_EQ(modeOf(target.string()), 0755u) << "the link was followed";
    }
  }
}

}  // namespace
