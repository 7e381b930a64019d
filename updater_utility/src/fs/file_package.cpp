// The private download folder and the one way a package file is opened. The temporary
// directory may be shared with other users, who can leave links, FIFOs and folders at any name
// there: nothing they leave may decide which file this program writes or make it wait.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "fs/file_helper.h"
#include "fs/path_helper.h"
#include "log/logger.h"

namespace file_helper {
namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kPackageMode = 0600;
// Each round removes what it found at the name; a racer that keeps putting entries back
// cannot hold the open in a loop for ever.
constexpr int kOpenRounds = 8;

bool isPrivateFolder(const struct stat& status) {
  return S_ISDIR(status.st_mode) && status.st_uid == geteuid() && (status.st_mode & 0077) == 0 &&
         (status.st_mode & 0700) == 0700;
}

// The folder at `path` opened without following a link, so what is checked is what is there.
// A folder made just now gets its owner bits back should the umask have taken them.
bool isUsableFixedFolder(const std::string& path, bool madeNow) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat status {};
  bool usable = fstat(fd, &status) == 0;
  if (usable && madeNow && S_ISDIR(status.st_mode) && status.st_uid == geteuid() &&
      (status.st_mode & 0777) != kFolderMode) {
    usable = fchmod(fd, kFolderMode) == 0 && fstat(fd, &status) == 0;
  }
  close(fd);
  return usable && isPrivateFolder(status);
}

// Clears the name for a new file: anything but a directory is unlinked, never followed.
bool clearName(const std::string& path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) return errno == ENOENT;
  if (S_ISDIR(status.st_mode)) {
    errno = EISDIR;
    return false;
  }
  return unlink(path.c_str()) == 0 || errno == ENOENT;
}

// A file this program may go on writing: a plain file of this user with no other name.
bool isOwnPlainFile(int fd) {
  struct stat status {};
  return fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid() && status.st_nlink == 1;
}

// O_NONBLOCK only kept a FIFO from holding the open; the file itself is used blocking.
int blocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// `access`: O_WRONLY, or O_RDWR for a file whose kept part is hashed before it is resumed.
int createNew(const std::string& path, int access) {
  return open(path.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPackageMode);
}

int openForReading(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  return blocking(fd);
}

int openFresh(const std::string& path) {
  for (int round = 0; round < kOpenRounds; ++round) {
    if (!clearName(path)) return -1;
    const int fd = createNew(path, O_WRONLY);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

int openForAppending(const std::string& path) {
  for (int round = 0; round < kOpenRounds; ++round) {
    int fd = open(path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      if (isOwnPlainFile(fd)) return blocking(fd);
      close(fd);
    } else if (errno == ENOENT) {
      fd = createNew(path, O_RDWR);
      if (fd >= 0 || errno != EEXIST) return fd;
      continue;
    } else if (errno != ELOOP && errno != ENXIO && errno != EACCES) {
      // ELOOP: a link; ENXIO: a FIFO or socket nobody reads; EACCES: a file this user may not
      // read, so its kept part could not be hashed. Anything else is a real failure.
      return -1;
    }
    if (!clearName(path)) return -1;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

std::string privateDownloadFolderName() { return "lumora-" + std::to_string(geteuid()); }

std::string preparePrivateDownloadDir(const std::string& dir, bool* madeForThisRun) {
  if (madeForThisRun) *madeForThisRun = false;
  const std::string risk = whyOthersCanRenameIn(dir);
  if (!risk.empty()) {
    VLOG_ERROR("[FileHelper] No private download folder in %s: %s", dir.c_str(), risk.c_str());
    return {};
  }
  const std::string fixed = path_helper::joinPath(dir, privateDownloadFolderName());
  const bool madeNow = mkdir(fixed.c_str(), kFolderMode) == 0;
  if ((madeNow || errno == EEXIST) && isUsableFixedFolder(fixed, madeNow)) return fixed;
  VLOG_WARN("[FileHelper] %s is not a private folder of this user; using a fresh one", fixed.c_str());
  std::string fresh = fixed + ".XXXXXX";
  if (mkdtemp(fresh.data()) != nullptr) {
    if (madeForThisRun) *madeForThisRun = true;
    return fresh;
  }
  const int error = errno;
  VLOG_ERROR("[FileHelper] Cannot make a private download folder in %s: %s", dir.c_str(), std::strerror(error));
  return {};
}

int openPackageFile(const std::string& path, PackageFileAccess access) {
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  // Whatever was known of the old content says nothing about what is written now, even within
  // one tick of the coarse file clock.
  if (access != PackageFileAccess::Read) forgetFileDigest(path);
  switch (access) {
    case PackageFileAccess::Read: return openForReading(path);
    case PackageFileAccess::Append: return openForAppending(path);
    case PackageFileAccess::Fresh: return openFresh(path);
  }
  errno = EINVAL;
  return -1;
}

}  // namespace file_helper
