// Temporary directories, free space and deletion.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

#include "fs/file_helper.h"
#include "fs/path_helper.h"
#include "log/logger.h"

namespace file_helper {
namespace {

namespace fs = std::filesystem;

constexpr unsigned long long kMinimumSpace = 1073741824ull;  // 1 GiB
constexpr unsigned long long kMaxSpace = std::numeric_limits<unsigned long long>::max();
constexpr double kMiB = 1048576.0;

// Unknown is kept apart from NotEnough so that a failed statvfs can be reported as
// SpaceCheckFailed and not as a full volume.
enum SpaceCheck : int { Enough = 0, NotEnough = 1, Unknown = 2 };

// Links are followed, so a dangling link counts as missing. A path whose status cannot be obtained
// has type none and is treated the same way, which sends the walk on to its parent.
bool existsAsAnything(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  return status.type() != fs::file_type::none && status.type() != fs::file_type::not_found;
}

// The directory whose volume a not-yet-existing path will live on: the path itself or its
// nearest existing ancestor.
std::string directoryToMeasure(const std::string& path, bool walkUp) {
  // With only /data present, /data/a/b is tried first, then /data/a, then /data, which is chosen.
  // When the walk finds nothing, the path stays as given.
  std::string chosen = path;
  if (walkUp) {
    fs::path current = path_helper::pathFromUtf8(path);
    for (;;) {
      if (current.empty()) break;
      if (existsAsAnything(current)) {
        chosen = path_helper::pathToNarrow(current);
        break;
      }
      const fs::path parent = current.parent_path();
      // The parent of the root is the root itself, and a relative path ends in an empty parent;
      // without both tests the loop would not end.
      if (parent.empty() || parent == current) break;
      current = parent;
    }
  }
  return chosen.empty() ? std::string(".") : chosen;
}

int checkDiskSpace(const std::string& path, unsigned long long required, bool walkUp) {
  const std::string dir = directoryToMeasure(path, walkUp);
  struct statvfs info {};
  if (statvfs(dir.c_str(), &info) != 0) {
    const int error = errno;
    VLOG_WARN("[FileHelper] Cannot check disk space for %s: %s", dir.c_str(), std::strerror(error));
    return Unknown;
  }
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. Widening both
  // factors first keeps the product from overflowing where those fields are narrower.
  const unsigned long long available =
      static_cast<unsigned long long>(info.f_bavail) * static_cast<unsigned long long>(info.f_frsize);
  VLOG_INFO("[FileHelper] Disk space: %.1f MB available, %.1f MB required, path=%s",
            static_cast<double>(available) / kMiB, static_cast<double>(required) / kMiB, dir.c_str());
  if (available >= required) return Enough;
  VLOG_ERROR("[FileHelper] Insufficient disk space: %.1f MB < %.1f MB", static_cast<double>(available) / kMiB,
             static_cast<double>(required) / kMiB);
  return NotEnough;
}

unsigned long long saturatingAdd(unsigned long long a, unsigned long long b) {
  // The test subtracts because a + b could already have wrapped around.
  return a > kMaxSpace - b ? kMaxSpace : a + b;
}

void store(DownloadPathFailureReason* out, DownloadPathFailureReason reason) {
  if (out) *out = reason;
}

std::string octal(mode_t mode) {
  char text[8];
  // The mask leaves at most four octal digits, sticky bit included, so a mode such as 1777 fits
  // the buffer with its terminator.
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

std::string whyOthersCanRenameIn(const std::string& dir) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path_helper::pathFromUtf8(dir), ec);
  if (ec) return {};
  // Resolves links in the part that exists and keeps a missing tail, so the climb below passes
  // through the real parent folders and not those of a link.
  const fs::path real = fs::weakly_canonical(absolute, ec);
  if (ec) return {};
  for (fs::path folder = real;; folder = folder.parent_path()) {
    struct stat status {};
    // Components that do not exist yet fail lstat and are skipped, which leaves the verdict to
    // their existing ancestors.
    if (lstat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
      const std::string name = path_helper::pathToNarrow(folder);
      // A folder's owner can rename entries in it whatever the sticky bit says, so ownership is
      // tested before the mode.
      if (status.st_uid != 0 && status.st_uid != geteuid()) {
        return name + " belongs to another user (uid " + std::to_string(status.st_uid) + ")";
      }
      // 022 is write access for group or others. A root-owned folder of mode 1777 passes, since
      // the sticky bit limits renaming to the owners and root; 0777 or 0775 is refused.
      if ((status.st_mode & 022) != 0 && (status.st_mode & S_ISVTX) == 0) {
        return name + " is open to others and not sticky (mode " + octal(status.st_mode) + ")";
      }
    }
    // Tested after the checks, so the root folder is examined too before the loop ends.
    if (folder == folder.parent_path() || folder.empty()) break;
  }
  return {};
}

std::string getTempDir(TempDirectoryPolicy /*policy*/) {
  const char* value = nullptr;
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    value = std::getenv(name);
    if (value) break;
  }
  const std::string text = path_helper::pathToNarrow(path_helper::pathFromUtf8(value ? value : "/tmp"));
  if (!text.empty()) return text;
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir ? tmpdir : "/tmp";
}

bool freeSpaceOf(const std::string& dir, unsigned long long& available, std::string& measured) {
  // Set before the query, so the caller learns which folder was tried even on failure; `available`
  // is then left untouched.
  measured = directoryToMeasure(dir, true);
  struct statvfs info {};
  if (statvfs(measured.c_str(), &info) != 0) return false;
  available = static_cast<unsigned long long>(info.f_bavail) * static_cast<unsigned long long>(info.f_frsize);
  return true;
}

unsigned long long getRequiredDownloadSpace(unsigned long long size, unsigned long long factor) {
  if (size == 0 || factor == 0) return kMinimumSpace;
  // Dividing first detects overflow before the multiplication; the zero test above also keeps
  // `factor` from being a zero divisor.
  if (size > kMaxSpace / factor) return kMaxSpace;
  const unsigned long long product = size * factor;
  // With factor 2, 400 MiB gives 800 MiB and is raised to 1 GiB, while 700 MiB gives 1400 MiB and
  // stands.
  return product > kMinimumSpace ? product : kMinimumSpace;
}

std::string getDownloadPathWithSufficientSpace(const std::string& desiredPath, unsigned long long expectedSize,
                                               const std::string& installDir,
                                               DownloadPathFailureReason* failureReason) {
  store(failureReason, DownloadPathFailureReason::None);
  if (desiredPath.empty()) {
    store(failureReason, DownloadPathFailureReason::InvalidPath);
    return {};
  }
  unsigned long long required = getRequiredDownloadSpace(expectedSize, 2);
  // A 700 MiB package needs 1400 MiB, or 2100 MiB with an install directory. The sum saturates, so
  // a huge size cannot wrap into a small requirement.
  if (!installDir.empty()) required = saturatingAdd(required, expectedSize);
  bool someUnknown = false;
  bool someMeasured = false;
  // A folder where others could rename the private download folder away and put a link in
  // its place is passed over for the next candidate.
  const auto fits = [&](const std::string& dir) {
    const std::string risk = whyOthersCanRenameIn(dir);
    if (!risk.empty()) {
      VLOG_WARN("[FileHelper] Not downloading into %s: %s", dir.c_str(), risk.c_str());
      return false;
    }
    // Set once a folder passes the rename check, even if statvfs then fails; it separates "no
    // usable candidate" from "no room".
    someMeasured = true;
    const int result = checkDiskSpace(dir, required, true);
    if (result == Unknown) someUnknown = true;
    return result == Enough;
  };

  const fs::path desired = path_helper::pathFromUtf8(desiredPath);
  const std::string fileName = path_helper::pathToNarrow(desired.filename());
  const std::string desiredDir = path_helper::pathToNarrow(desired.parent_path());
  // A bare file name has no parent folder, so this candidate is skipped and the temporary folders
  // are tried.
  if (!desiredDir.empty() && fits(desiredDir)) return desiredPath;

  const char* tmpdir = std::getenv("TMPDIR");
  const std::string second = tmpdir ? tmpdir : "/tmp";
  // The comparison avoids checking and logging the same folder twice; the "/tmp" test below does
  // the same.
  if (second != desiredDir && fits(second)) return path_helper::joinPath(second, fileName);

  if (second != "/tmp" && fits("/tmp")) return path_helper::joinPath("/tmp", fileName);

  // One unmeasurable candidate outweighs full ones: if the desired volume is full and /tmp cannot
  // be queried, the reason is SpaceCheckFailed, because room may still exist there.
  store(failureReason, !someMeasured  ? DownloadPathFailureReason::InvalidPath
                       : someUnknown ? DownloadPathFailureReason::SpaceCheckFailed
                                     : DownloadPathFailureReason::InsufficientSpace);
  return {};
}

std::string getInstallDirWithSufficientSpace(const std::string& dir, unsigned long long packageSize) {
  if (dir.empty()) return {};
  // Returns the directory asked for, not the ancestor that was measured. A failed measurement
  // gives an empty result, just like too little room.
  return checkDiskSpace(dir, getRequiredDownloadSpace(packageSize, 2), true) == Enough ? dir : std::string();
}

bool deleteFile(const std::string& path, DeleteFileMode mode) {
  std::error_code ec;
  const fs::path target = path_helper::pathFromUtf8(path);
  if (mode == DeleteFileMode::MissingIsSuccess) {
    if (path.empty()) return true;
    // The link itself is queried, so a dangling link still counts as present and gets removed.
    const fs::file_status status = fs::symlink_status(target, ec);
    if (ec || !fs::exists(status)) return true;
    // A file that vanished since the status query was not deleted by us: report it.
    return fs::remove(target, ec) && !ec;
  }
  const fs::file_status status = fs::symlink_status(target, ec);
  if (ec || !fs::exists(status)) return false;
  // remove returns false without an error when the entry is already gone, so a file that vanishes
  // after the status query is a failure here as well. A directory that is not empty sets `ec`.
  return fs::remove(target, ec) && !ec;
}

}  // namespace file_helper
