/*
 * Checks how file_helper decides where a download may go: how much free space it asks for, which
 * folders it tries in what order, and which reason it gives when none will do. The install folder
 * check and file deletion follow at the end. The functions run against real folders and volumes,
 * steered through TMPDIR and temporary directories. Many tests read back from the captured log
 * what was measured, so the wording of those log lines is tested too.
 */
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fs/file_helper.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "verify_support.h"

namespace {

using file_helper::DownloadPathFailureReason;
constexpr unsigned long long kGiB = 1073741824ull;
constexpr unsigned long long kMiB = 1048576ull;
constexpr unsigned long long kMax = std::numeric_limits<unsigned long long>::max();
// More than any disk has: every candidate is measured and found too small.
constexpr unsigned long long kHuge = 1ull << 60;

using test_support::ScopedEnv;

// The directories measured, in order, from the "Disk space" lines of the log.
std::vector<std::string> measuredPaths(const std::string& log) {
  std::vector<std::string> paths;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("[FileHelper] Disk space: ") == std::string::npos) continue;
    // The path runs to the end of the line, so it has to stay the last field of the log message.
    paths.push_back(line.substr(line.find("path=") + 5));
  }
  return paths;
}

// Free bytes that a process without privileges may use: f_bavail counts blocks of f_frsize bytes.
// A failed statvfs gives 0, on which the caller skips its test.
unsigned long long available(const std::string& dir) {
  struct statvfs info {};
  if (statvfs(dir.c_str(), &info) != 0) return 0;
  return static_cast<unsigned long long>(info.f_bavail) * info.f_frsize;
}

TEST(RequiredSpace, NeverBelowOneGibAndSaturates) {
  struct Row {
    unsigned long long size, factor, expected;
  };
  // 512 MiB doubled is exactly the 1 GiB minimum, and one byte more gives 1 GiB + 2. kMax / 2 + 1
  // is 2^63, whose double would wrap to 0 in 64 bits and then seem to need only the minimum.
  const Row rows[] = {
      {0, 2, kGiB},
      {100 * kMiB, 2, kGiB},
      {512 * kMiB, 2, kGiB},
      {512 * kMiB + 1, 2, kGiB + 2},
      {600 * kMiB, 2, 1200 * kMiB},
      {600 * kMiB, 0, kGiB},
      {3 * kGiB, 1, 3 * kGiB},
      {kMax / 2 + 1, 2, kMax},
      {kMax, kMax, kMax},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.expected, file_helper::getRequiredDownloadSpace(row.size, row.factor))
        << row.size << " x " << row.factor;
  }
}

TEST(TempDir, FirstSetVariableWins) {
  struct Row {
    std::optional<std::string> tmpdir, tmp, temp, tempdir;
    std::string expected;
  };
  // An empty value counts as set and ends the search: an empty TMP gives /tmp although TEMP names
  // /b, and an empty TMPDIR gives an empty string although TMP names /a. Doubled slashes are
  // collapsed, but a trailing one stays.
  const Row rows[] = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "/tmp"},
      {"/var//cache/", "/a", std::nullopt, std::nullopt, "/var/cache/"},
      {std::nullopt, "/a", "/b", "/c", "/a"},
      {std::nullopt, std::nullopt, std::nullopt, "/c", "/c"},
      {std::nullopt, "", "/b", std::nullopt, "/tmp"},
      {"", "/a", std::nullopt, std::nullopt, ""},
  };
  for (const Row& row : rows) {
    ScopedEnv a("TMPDIR", row.tmpdir), b("TMP", row.tmp), c("TEMP", row.temp), d("TEMPDIR", row.tempdir);
    EXPECT_EQ(row.expected, file_helper::getTempDir(file_helper::TempDirectoryPolicy::PreferSystem));
  }
}

TEST(DownloadPath, DesiredPathWhenItsVolumeHasRoom) {
  test_support::TempDir dir;
  ScopedEnv tmpdir("TMPDIR", dir.str());
  // Starts as a failure, so that the None expected below shows that success writes the reason too.
  DownloadPathFailureReason reason = DownloadPathFailureReason::InsufficientSpace;
  // The directory does not exist yet: its nearest existing ancestor is measured.
  const std::string desired = (dir / "not/yet/LumoraInstaller.deb").string();
  test_support::LogCapture log;
  EXPECT_EQ(desired, file_helper::getDownloadPathWithSufficientSpace(desired, 1000, "", &reason));
  EXPECT_EQ(DownloadPathFailureReason::None, reason);
  EXPECT_EQ(std::vector<std::string>{dir.str()}, measuredPaths(log.text()));
}

// The need is twice the package, or three times with "/" as the install directory. The returned
// paths are ignored because they depend on the machine's free space; the sizes are read from the
// log.
TEST(DownloadPath, InstallDirectoryAddsThePackageOnce) {
  test_support::LogCapture log;
  test_support::TempDir dir;
  const std::string desired = (dir / "LumoraInstaller.deb").string();
  {
    file_helper::getDownloadPathWithSufficientSpace(desired, 600 * kMiB, "/", nullptr);
    file_helper::getDownloadPathWithSufficientSpace(desired, 600 * kMiB, "", nullptr);
    // Twice this fits in 64 bits, three times does not.
    file_helper::getDownloadPathWithSufficientSpace(desired, kMax / 3 + 1, "/", nullptr);
    const std::string text = log.text();
    const auto with = text.find("1800.0 MB required");
    const auto without = text.find("1200.0 MB required");
    ASSERT_NE(std::string::npos, with);
    ASSERT_NE(std::string::npos, without);
    EXPECT_LT(with, without);
    // The third call passes kMax / 3 + 1, and three times that is 2^64 + 2, which would wrap to 2
    // bytes. Saturated, 2^64 - 1 bytes divided by 2^20 print as 17592186044416.0.
    EXPECT_NE(std::string::npos, text.find("17592186044416.0 MB required")) << "saturates at 2^64 - 1";
  }
}

struct OrderCase {
  const char* name;
  enum { Other, Unset, SameAsDesired, Tmp } tmpdir;
  // Expected measured directories; "D" is the test directory, "O" the other TMPDIR.
  std::vector<std::string> expected;
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class CandidateOrder : public ::testing::TestWithParam<OrderCase> {};

// No candidate can hold twice kHuge, so the search runs through its whole list: the desired
// folder, TMPDIR, then /tmp, with a folder that appears twice measured once.
TEST_P(CandidateOrder, MeasuresEachCandidateOnce) {
  const OrderCase& c = GetParam();
  test_support::TempDir dir;
  // The folder has to exist, or its nearest existing ancestor, the test directory, would be
  // measured in its place.
  std::filesystem::create_directories(dir / "other");
  const std::string other = (dir / "other").string();
  std::optional<std::string> value;
  if (c.tmpdir == OrderCase::Other) value = other;
  if (c.tmpdir == OrderCase::SameAsDesired) value = dir.str();
  if (c.tmpdir == OrderCase::Tmp) value = "/tmp";
  ScopedEnv tmpdir("TMPDIR", value);

  test_support::LogCapture log;
  DownloadPathFailureReason reason = DownloadPathFailureReason::None;
  EXPECT_EQ("", file_helper::getDownloadPathWithSufficientSpace((dir / "pkg.deb").string(), kHuge, "", &reason));
  EXPECT_EQ(DownloadPathFailureReason::InsufficientSpace, reason);

  std::vector<std::string> expected;
  for (const std::string& e : c.expected) expected.push_back(e == "D" ? dir.str() : e == "O" ? other : e);
  EXPECT_EQ(expected, measuredPaths(log.text()));
}

// The last argument names each case after its table entry. GoogleTest accepts no spaces in such
// names.
INSTANTIATE_TEST_SUITE_P(Table, CandidateOrder,
                         ::testing::Values(OrderCase{"TmpdirElsewhere", OrderCase::Other, {"D", "O", "/tmp"}},
                                           OrderCase{"TmpdirUnset", OrderCase::Unset, {"D", "/tmp"}},
                                           OrderCase{"TmpdirIsTmp", OrderCase::Tmp, {"D", "/tmp"}},
                                           OrderCase{"TmpdirIsDesiredDir", OrderCase::SameAsDesired, {"D", "/tmp"}}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(DownloadPath, FailureReasons) {
  test_support::LogCapture log;
  DownloadPathFailureReason reason = DownloadPathFailureReason::None;
  EXPECT_EQ("", file_helper::getDownloadPathWithSufficientSpace("", 1, "", &reason));
  EXPECT_EQ(DownloadPathFailureReason::InvalidPath, reason);

  // A relative TMPDIR whose every ancestor is missing cannot be measured at all.
  test_support::TempDir dir;
  const std::string previous = std::filesystem::current_path().string();
  // The relative TMPDIR below is resolved against the working directory; in this new, empty folder
  // no part of it exists.
  ASSERT_EQ(0, chdir(dir.str().c_str()));
  // The folder goes when the test ends; later tests in this process need a working directory.
  const std::shared_ptr<void> back(nullptr, [&](void*) { EXPECT_EQ(0, chdir(previous.c_str())); });
  ScopedEnv tmpdir("TMPDIR", std::string("missing/below"));
  EXPECT_EQ("", file_helper::getDownloadPathWithSufficientSpace((dir / "pkg.deb").string(), kHuge, "", &reason));
  // The desired folder can be measured and is merely too small, yet the reason is
  // SpaceCheckFailed: a candidate that cannot be measured outweighs one without room.
  EXPECT_EQ(DownloadPathFailureReason::SpaceCheckFailed, reason);
  EXPECT_NE(std::string::npos, log.text().find("[FileHelper] Cannot check disk space for missing/below: "));
}

// A folder in which another user could rename the private download folder away and link
// something in its place is passed over for the next candidate, whatever its free space.
TEST(DownloadPath, FolderWhereOthersCanRenameIsPassedOver) {
  namespace fs = std::filesystem;
  // Each case starts with a folder `private` of mode 0700 in the test directory. `make` changes
  // what the case is about and returns the folder to ask for; `used` tells whether that folder or
  // the fallback must be chosen.
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& dir)> make;  // the desired folder
    bool used;
    bool needsRoot;
  } cases[] = {
      {"private", [](const fs::path& d) { return d / "private"; }, true, false},
      {"world-writable and sticky, as /tmp",
       [](const fs::path& d) {
         // With the sticky bit only an entry's owner, the folder's owner or root can rename it, so
         // write permission for everyone does not rule the folder out.
         fs::permissions(d / "private", static_cast<fs::perms>(01777));
         return d / "private";
       },
       true, false},
      {"link to a private folder",
       [](const fs::path& d) {
         fs::create_directory_symlink(d / "private", d / "link");
         return d / "link";
       },
       true, false},
      {"world-writable, not sticky",
       [](const fs::path& d) {
         fs::permissions(d / "private", static_cast<fs::perms>(0777));
         return d / "private";
       },
       false, false},
      {"group-writable",
       [](const fs::path& d) {
         fs::permissions(d / "private", static_cast<fs::perms>(0770));
         return d / "private";
       },
       false, false},
      {"inside a folder others may write",
       [](const fs::path& d) {
         // `private` itself keeps mode 0700, but whoever may write its parent can rename it as a
         // whole, so the folders above count too.
         fs::permissions(d, static_cast<fs::perms>(0777));
         return d / "private";
       },
       false, false},
      {"not yet made, inside a folder others may write",
       [](const fs::path& d) {
         // `missing` has no permissions of its own to look at, so those of the existing parent
         // decide.
         fs::permissions(d, static_cast<fs::perms>(0777));
         return d / "missing";
       },
       false, false},
      {"another user's folder",
       [](const fs::path& d) {
         // An owner can change the mode at any time, so 0700 does not help when the folder is
         // another user's. Giving a folder away takes root, hence needsRoot.
         EXPECT_EQ(0, chown((d / "private").c_str(), 65534, 65534));
         return d / "private";
       },
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && geteuid() != 0) continue;
    test_support::TempDir dir;
    test_support::TempDir fallback;
    fs::create_directory(dir / "private");
    // Set explicitly because the mode of a new folder depends on the umask; a group-writable
    // `private` would fail the accepted cases.
    fs::permissions(dir / "private", fs::perms::owner_all);
    const fs::path desired = c.make(dir.path()) / "pkg.deb";
    ScopedEnv tmpdir("TMPDIR", fallback.str());
    test_support::LogCapture log;
    DownloadPathFailureReason reason = DownloadPathFailureReason::None;
    const std::string chosen = file_helper::getDownloadPathWithSufficientSpace(desired.string(), 1000, "", &reason);
    EXPECT_EQ(chosen, c.used ? desired.string() : (fallback / "pkg.deb").string());
    EXPECT_EQ(DownloadPathFailureReason::None, reason);
    // Both sides are booleans: the log must name the desired folder when it was passed over, and
    // must not when it was used.
    EXPECT_EQ(log.text().find("Not downloading into " + desired.parent_path().string()) != std::string::npos,
              !c.used)
        << log.text();
    fs::permissions(dir.path(), fs::perms::owner_all);
  }
}

// Two real volumes with different free space: a package that fits only the larger one goes
// to TMPDIR under the desired file name.
TEST(DownloadPath, FallsBackToTmpdirWhenTheDesiredVolumeIsTooSmall) {
  test_support::TempDir dir;
  const std::string shm = "/dev/shm";
  const unsigned long long a = available(dir.str()), b = available(shm);
  if (a == 0 || b == 0 || (a > b ? a - b : b - a) < 8 * kGiB) {
    GTEST_SKIP() << "needs /dev/shm and the test directory on volumes whose free space differs by 8 GiB";
  }
  const std::string smaller = a < b ? dir.str() : shm;
  const std::string larger = a < b ? shm : dir.str();
  ScopedEnv tmpdir("TMPDIR", larger);
  // With 10 and 30 GiB free the size is 10 GiB and the need 20 GiB: too much for the first volume,
  // not for the second. The gap of at least 8 GiB leaves 4 GiB on either side for changes in free
  // space while the test runs.
  const unsigned long long size = (a + b) / 4;  // twice this lies between the two volumes
  EXPECT_EQ(larger + "/LumoraInstaller.deb",
            file_helper::getDownloadPathWithSufficientSpace(smaller + "/LumoraInstaller.deb", size, "", nullptr));
}

// The answer is the directory itself, or an empty string when it will not do. The first call needs
// 1400 MiB free on the root volume; an empty directory is refused even for one byte.
TEST(InstallDir, NeedsTwiceThePackageOnItsVolume) {
  test_support::LogCapture log;
  EXPECT_EQ("/", file_helper::getInstallDirWithSufficientSpace("/", 700 * kMiB));
  EXPECT_EQ("", file_helper::getInstallDirWithSufficientSpace("/", kHuge));
  EXPECT_EQ("", file_helper::getInstallDirWithSufficientSpace("", 1));
  const std::string text = log.text();
  EXPECT_NE(std::string::npos, text.find("1400.0 MB required, path=/"));
  EXPECT_NE(std::string::npos, text.find("[FileHelper] Insufficient disk space: "));
}

TEST(DeleteFile, ModesTreatMissingEntriesDifferently) {
  using file_helper::DeleteFileMode;
  namespace fs = std::filesystem;
  test_support::TempDir dir;
  struct Row {
    const char* name;
    DeleteFileMode mode;
    bool expected;
    bool goneAfter;
  };
  // The mode matters only when there is nothing to delete, and an empty path counts as that. A
  // folder with content fails in both modes and stays. A dangling link is an entry like any other
  // and is deleted itself. `file` and `file2` are separate because a row uses its file up, while
  // `fulldir` survives and serves twice.
  const Row rows[] = {
      {"missing", DeleteFileMode::MissingIsSuccess, true, true},
      {"missing", DeleteFileMode::MissingIsFailure, false, true},
      {"", DeleteFileMode::MissingIsSuccess, true, true},
      {"", DeleteFileMode::MissingIsFailure, false, true},
      {"file", DeleteFileMode::MissingIsFailure, true, true},
      {"file2", DeleteFileMode::MissingIsSuccess, true, true},
      {"emptydir", DeleteFileMode::MissingIsFailure, true, true},
      {"fulldir", DeleteFileMode::MissingIsFailure, false, false},
      {"fulldir", DeleteFileMode::MissingIsSuccess, false, false},
      {"dangling", DeleteFileMode::MissingIsFailure, true, true},
  };
  test_support::writeFile(dir / "file", "x");
  test_support::writeFile(dir / "file2", "x");
  fs::create_directory(dir / "emptydir");
  fs::create_directory(dir / "fulldir");
  test_support::writeFile(dir / "fulldir/inside", "x");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  for (const Row& row : rows) {
    // An empty name must reach deleteFile as an empty path; joined to `dir` it would name the test
    // directory.
    const std::string path = *row.name ? (dir / row.name).string() : std::string();
    EXPECT_EQ(row.expected, file_helper::deleteFile(path, row.mode)) << row.name;
    std::error_code ec;
    if (*row.name) {
      // symlink_status looks at the link, not at its target. A plain exists(path) would call the
      // dangling link gone even if it were still there.
      EXPECT_EQ(row.goneAfter, !fs::exists(fs::symlink_status(path, ec))) << row.name;
    }
  }
}

}  // namespace
