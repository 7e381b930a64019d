// The private download folder and the package file opener: what another user can leave at a
// name in a shared temporary directory, and what the program does about it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "fs/file_helper.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "verify/md5.h"
#include "verify_support.h"

namespace {

namespace fs = std::filesystem;
using file_helper::PackageFileAccess;
using test_support::readFile;
using test_support::writeFile;

// Stands in for both the user and the group of whoever planted an entry. It has to differ from the
// effective user of the test, which is root wherever it is used.
constexpr uid_t kNobody = 65534;

// Looks at the entry itself, so a symbolic link is reported as a link and not as what it points
// to. If lstat fails, the test is marked failed and the zeroed struct comes back, which counts
// neither as a directory nor as a regular file.
struct stat lstatOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(0, lstat(path.c_str(), &status)) << path;
  return status;
}

// --- the folder rule ---

struct FolderCase {
  const char* name;
  // Puts something at the fixed name (may be empty); gets the fixed path and the test folder.
  std::function<void(const fs::path& fixed, const fs::path& dir)> plant;
  bool fixedKept;  // the fixed name is used, or else a fresh mkdtemp folder
  // Only root may give a folder to another user, so such a row is skipped, not failed, under any
  // other user.
  bool needsRoot;
};

// GoogleTest finds this by overload and prints the row's name in its messages, since the struct
// holds a std::function with no readable form.
void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

class PrivateFolder : public ::testing::TestWithParam<FolderCase> {};

// Plants the row's entry, asks for a folder, and compares the result with the row. Whichever
// folder comes back must be a real directory of this user with mode 0700.
TEST_P(PrivateFolder, IsThisUsersAloneOrFresh) {
  const FolderCase& c = GetParam();
  if (c.needsRoot && geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  test_support::LogCapture log;
  test_support::TempDir dir;
  const fs::path fixed = dir / file_helper::privateDownloadFolderName();
  // The umask can be read only by setting it, so it is changed and put straight back. The value is
  // kept because a row's plant step may change it.
  const mode_t savedUmask = umask(022);
  umask(savedUmask);
  if (c.plant) c.plant(fixed, dir.path());
  // symlink_status does not follow links, so a link at the name counts as planted whether or not
  // its target exists.
  const bool plantedBefore = fs::exists(fs::symlink_status(fixed));
  struct stat before {};
  if (plantedBefore) before = lstatOf(fixed);

  // Starts as true so that a row keeping the fixed name passes only if the call really stores
  // false.
  bool madeForThisRun = true;
  const std::string folder = file_helper::preparePrivateDownloadDir(dir.str(), &madeForThisRun);
  // Comes before the first ASSERT, which would leave the test at once and let a umask of 0777 leak
  // into later tests of the same process.
  umask(savedUmask);
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(madeForThisRun, !c.fixedKept);
  if (c.fixedKept) {
    EXPECT_EQ(folder, fixed.string());
  } else {
    // A fresh folder is the fixed path, a dot and the six characters mkdtemp fills in, so it is
    // exactly 7 characters longer.
    EXPECT_EQ(folder.rfind(fixed.string() + ".", 0), 0u) << folder;
    EXPECT_EQ(folder.size(), fixed.string().size() + 7);
  }
  const struct stat made = lstatOf(folder);
  EXPECT_TRUE(S_ISDIR(made.st_mode));
  EXPECT_EQ(made.st_uid, geteuid());
  // The mask 07777 takes in the set-user-ID, set-group-ID and sticky bits too, so none of them may
  // be set either.
  EXPECT_EQ(made.st_mode & 07777, 0700u);
  if (plantedBefore && !c.fixedKept) {
    // Whatever was at the name is left exactly as it was.
    const struct stat after = lstatOf(fixed);
    // The same inode shows that the entry was not removed and made again under its old name. Mode
    // and owner show that it was not repaired in place.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
  }
  // A second run takes the same fixed folder, or a new fresh one.
  const std::string again = file_helper::preparePrivateDownloadDir(dir.str(), nullptr);
  // For a row that began with nothing at the name, this second call meets the folder left by the
  // first one, so it also covers taking over an existing folder.
  if (c.fixedKept) {
    EXPECT_EQ(again, folder);
  } else {
    EXPECT_NE(again, folder);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PrivateFolder,
    ::testing::Values(
        FolderCase{"Fresh", nullptr, true, false},
        FolderCase{"FreshUnderAStrictUmask",
                   [](const fs::path&, const fs::path&) {
                     // mkdir alone would make it 0000; the folder still gets its owner's bits.
                     umask(0777);
                   },
                   true, false},
        FolderCase{"ExistingPrivate",
                   [](const fs::path& fixed, const fs::path&) {
                     fs::create_directory(fixed);
                     fs::permissions(fixed, fs::perms::owner_all);
                     // A folder that already holds a file is still accepted.
                     writeFile(fixed / "partial.deb", "kept");
                   },
                   true, false},
        FolderCase{"ExistingOpenToOthers",
                   [](const fs::path& fixed, const fs::path&) {
                     fs::create_directory(fixed);
                     // Others could list and enter this folder though not write to it, and that is
                     // enough for it to be passed over.
                     fs::permissions(fixed, static_cast<fs::perms>(0755));
                   },
                   false, false},
        FolderCase{"ExistingWithoutOwnerWrite",
                   [](const fs::path& fixed, const fs::path&) {
                     fs::create_directory(fixed);
                     // Closed to others, but the owner cannot write. The folder is not given the
                     // missing bit: a fresh one is used and the mode stays 0500.
                     fs::permissions(fixed, static_cast<fs::perms>(0500));
                   },
                   false, false},
        FolderCase{"OwnedByAnotherUser",
                   [](const fs::path& fixed, const fs::path&) {
                     fs::create_directory(fixed);
                     // With mode 0700 the owner is the one thing wrong with this folder, so the
                     // row tests the ownership rule by itself.
                     fs::permissions(fixed, fs::perms::owner_all);
                     ASSERT_EQ(0, lchown(fixed.c_str(), kNobody, kNobody));
                   },
                   false, true},
        FolderCase{"LinkToAPrivateFolder",
                   [](const fs::path& fixed, const fs::path& dir) {
                     // Even a link to a folder that would pass is not followed.
                     fs::create_directory(dir / "elsewhere");
                     fs::permissions(dir / "elsewhere", fs::perms::owner_all);
                     fs::create_directory_symlink(dir / "elsewhere", fixed);
                   },
                   false, false},
        FolderCase{"RegularFile", [](const fs::path& fixed, const fs::path&) { writeFile(fixed, "plain"); }, false,
                   false}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(PrivateFolderFailure, MissingDirectoryGivesNothing) {
  test_support::LogCapture log;
  test_support::TempDir dir;
  // Set to true beforehand, so the check below shows that a failed call stores false.
  bool madeForThisRun = true;
  EXPECT_EQ(file_helper::preparePrivateDownloadDir((dir / "missing").string(), &madeForThisRun), "");
  EXPECT_FALSE(madeForThisRun);
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

// Every step inside the folder goes by its name: where others could rename it, there is none.
TEST(PrivateFolderFailure, NoFolderWhereOthersCanRenameIt) {
  test_support::LogCapture log;
  test_support::TempDir dir;
  // Without the sticky bit, anyone who can write to a directory can rename or remove entries of
  // other users in it. With mode 01777, as /tmp usually has, that is left to the owners of the
  // entry and of the directory, and root.
  fs::permissions(dir.path(), static_cast<fs::perms>(0777));
  bool madeForThisRun = true;
  EXPECT_EQ(file_helper::preparePrivateDownloadDir(dir.str(), &madeForThisRun), "");
  EXPECT_FALSE(madeForThisRun);
  // The refusal leaves nothing behind, neither the fixed folder nor a fresh one.
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_NE(log.text().find("is open to others and not sticky"), std::string::npos) << log.text();
}

// --- opening the package file ---

enum class Found { Nothing, OwnFile, LinkToVictim, Fifo, Directory, HardLinkToVictim };

struct OpenCase {
  const char* name;
  Found found;
  PackageFileAccess access;
  // Where this is false the descriptor checks are skipped and contentAfterWrite is not looked at.
  bool opens;
  std::string contentAfterWrite;  // what the name holds after "+" is written through the descriptor
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class PackageFileOpen : public ::testing::TestWithParam<OpenCase> {};

// Sets up what is found at the name, opens it with the row's access and, for the writing modes,
// adds one byte. The victim is compared at the end of every row, including those where the open is
// refused.
TEST_P(PackageFileOpen, NeverReachesAnotherFile) {
  const OpenCase& c = GetParam();
  test_support::TempDir dir;
  const fs::path victim = dir / "victim";
  const fs::path name = dir / "package.deb";
  writeFile(victim, "precious");
  switch (c.found) {
    case Found::Nothing: break;
    case Found::OwnFile: writeFile(name, "partial"); break;
    case Found::LinkToVictim: fs::create_symlink(victim, name); break;
    case Found::Fifo: ASSERT_EQ(0, mkfifo(name.c_str(), 0666)); break;
    case Found::Directory: fs::create_directory(name); break;
    // A hard link is a regular file of the same user, so neither its type nor its owner gives it
    // away. Appending in place would turn the victim into "precious+".
    case Found::HardLinkToVictim: fs::create_hard_link(victim, name); break;
  }

  // A FIFO with no reader would hold a blocking open for ever: the test would time out.
  const int fd = file_helper::openPackageFile(name.string(), c.access);
  ASSERT_EQ(fd >= 0, c.opens) << strerror(errno);
  if (fd >= 0) {
    const int flags = fcntl(fd, F_GETFD);
    // Close-on-exec keeps the descriptor from passing to programs the process starts later.
    EXPECT_TRUE(flags & FD_CLOEXEC);
    // The caller gets a descriptor in ordinary blocking mode.
    EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    if (c.access != PackageFileAccess::Read) {
      EXPECT_EQ(1, write(fd, "+", 1));
    }
    close(fd);
    // Looks at the name again after the write: where a link or a FIFO was opened for writing, a
    // regular file must have taken its place.
    const struct stat after = lstatOf(name);
    EXPECT_TRUE(S_ISREG(after.st_mode));
    EXPECT_EQ(readFile(name), c.contentAfterWrite);
  }
  EXPECT_EQ(readFile(victim), "precious");
}

// Append keeps the user's own file, so "partial" becomes "partial+", while Fresh starts over and
// leaves "+". Both writing modes replace a link or a FIFO, whereas Read refuses them. A directory
// is refused by all three.
INSTANTIATE_TEST_SUITE_P(
    Table, PackageFileOpen,
    ::testing::Values(
        OpenCase{"ReadOwnFile", Found::OwnFile, PackageFileAccess::Read, true, "partial"},
        OpenCase{"ReadNothing", Found::Nothing, PackageFileAccess::Read, false, ""},
        OpenCase{"ReadLink", Found::LinkToVictim, PackageFileAccess::Read, false, ""},
        OpenCase{"ReadFifo", Found::Fifo, PackageFileAccess::Read, false, ""},
        OpenCase{"ReadDirectory", Found::Directory, PackageFileAccess::Read, false, ""},
        OpenCase{"AppendNothing", Found::Nothing, PackageFileAccess::Append, true, "+"},
        OpenCase{"AppendOwnFile", Found::OwnFile, PackageFileAccess::Append, true, "partial+"},
        OpenCase{"AppendLink", Found::LinkToVictim, PackageFileAccess::Append, true, "+"},
        OpenCase{"AppendFifo", Found::Fifo, PackageFileAccess::Append, true, "+"},
        OpenCase{"AppendHardLink", Found::HardLinkToVictim, PackageFileAccess::Append, true, "+"},
        OpenCase{"AppendDirectory", Found::Directory, PackageFileAccess::Append, false, ""},
        OpenCase{"FreshNothing", Found::Nothing, PackageFileAccess::Fresh, true, "+"},
        OpenCase{"FreshOwnFile", Found::OwnFile, PackageFileAccess::Fresh, true, "+"},
        OpenCase{"FreshLink", Found::LinkToVictim, PackageFileAccess::Fresh, true, "+"},
        OpenCase{"FreshFifo", Found::Fifo, PackageFileAccess::Fresh, true, "+"},
        OpenCase{"FreshDirectory", Found::Directory, PackageFileAccess::Fresh, false, ""}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(PackageFileOpen, MadeFilesAreTheUsersAlone) {
  test_support::TempDir dir;
  // With nothing masked out, the mode seen below is the one the opener asked for. A usual umask of
  // 022 could hide write bits for group and others.
  const mode_t old = umask(0);
  for (const auto access : {PackageFileAccess::Append, PackageFileAccess::Fresh}) {
    const fs::path name = dir / "package.deb";
    // The second pass must also create its file, not open the one left by the first. On the first
    // pass there is nothing to remove, which is no error.
    fs::remove(name);
    const int fd = file_helper::openPackageFile(name.string(), access);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(lstatOf(name).st_mode & 07777, 0600u);
  }
  umask(old);
}

// A file of another user at the name is not written to, even by root.
TEST(PackageFileOpen, AppendReplacesAnotherUsersFile) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  test_support::TempDir dir;
  const fs::path name = dir / "package.deb";
  writeFile(name, "theirs");
  ASSERT_EQ(0, lchown(name.c_str(), kNobody, kNobody));
  const int fd = file_helper::openPackageFile(name.string(), PackageFileAccess::Append);
  ASSERT_GE(fd, 0);
  close(fd);
  // The test runs as root here, so owner 0 means a new file, and the empty content shows that
  // "theirs" was not carried over.
  EXPECT_EQ(lstatOf(name).st_uid, 0u);
  EXPECT_EQ(readFile(name), "");
}

// The checks that size and compare the package go by the name's own entry: a link to a file
// with the right bytes is not the package.
TEST(PackageFileChecks, LinkToTheRightBytesIsNotThePackage) {
  test_support::LogCapture log;
  test_support::TempDir dir;
  const std::string bytes = "The quick brown fox jumps over the lazy dog";
  writeFile(dir / "real.deb", bytes);
  fs::create_symlink(dir / "real.deb", dir / "link.deb");
  const std::string md5 = MD5(bytes.data(), bytes.size()).toHex();
  EXPECT_TRUE(file_helper::is_same_file((dir / "real.deb").string(), bytes.size(), md5));
  EXPECT_FALSE(file_helper::is_same_file((dir / "link.deb").string(), bytes.size(), md5));
  // Neither the length of the link nor the size of its target is reported.
  EXPECT_EQ(file_helper::getFileSize((dir / "link.deb").string()), 0u);
  // A FIFO has size 0, so the expected size of 0 passed below cannot be what rules it out. Opening
  // it for a plain blocking read would hang, as nothing writes to it.
  ASSERT_EQ(0, mkfifo((dir / "fifo.deb").c_str(), 0600));
  EXPECT_FALSE(file_helper::is_same_file((dir / "fifo.deb").string(), 0, md5));
  // Removes the link itself; the file it points to must still hold its bytes.
  EXPECT_TRUE(file_helper::deleteFile((dir / "link.deb").string(), file_helper::DeleteFileMode::MissingIsFailure));
  EXPECT_EQ(readFile(dir / "real.deb"), bytes);
}

}  // namespace
