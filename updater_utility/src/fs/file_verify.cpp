// Size and MD5 comparison of a downloaded file with what the configuration announced, and the
// digest known for a file that was written or read without reading it again.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

#include "fs/file_helper.h"
#include "log/logger.h"
#include "utils/string_helper.h"
#include "verify/md5.h"

namespace file_helper {
namespace {

// Large reads keep the hash, not the system calls, the cost of checking a big package.
constexpr std::size_t kHashBlock = 1 << 20;

std::atomic<unsigned long long> g_packageBytesRead{0};

// Anything at the name counts, a link too: what it points at is never looked at.
bool fileExists(const std::string& path) {
  struct stat status {};
  return !path.empty() && lstat(path.c_str(), &status) == 0;
}

// The MD5 of everything from the descriptor's position to the end; empty on a read error.
std::string md5OfRest(int fd) {
  MD5 md5;
  std::unique_ptr<char[]> block(new char[kHashBlock]);
  for (;;) {
    if (readStopped()) return {};
    const ssize_t got = read(fd, block.get(), kHashBlock);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {};
    if (got == 0) break;
    addPackageBytesRead(static_cast<unsigned long long>(got));
    md5.update(block.get(), static_cast<std::size_t>(got));
  }
  return md5.toHex();
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// What identifies a file's content without reading it. A file that is still the same inode,
// size and timestamps was not written since: a write always moves the change time, which no
// user can set back.
struct FileIdentity {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
};

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool sameIdentity(const FileIdentity& a, const FileIdentity& b) {
  return a.path == b.path && a.device == b.device && a.inode == b.inode && a.size == b.size &&
         sameTime(a.modified, b.modified) && sameTime(a.changed, b.changed);
}

bool identify(int fd, const std::string& path, FileIdentity& file) {
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return false;
  file.path = path;
  file.device = status.st_dev;
  file.inode = status.st_ino;
  file.size = status.st_size;
  file.modified = status.st_mtim;
  file.changed = status.st_ctim;
  return true;
}

// The one digest known without reading: the last file a transport wrote or is_same_file read.
struct KnownDigest {
  FileIdentity file;
  std::string md5;  // lower case; empty: nothing known
};

std::mutex g_knownMutex;
KnownDigest g_known;

std::string knownDigestOf(const FileIdentity& now) {
  std::lock_guard<std::mutex> lock(g_knownMutex);
  return !g_known.md5.empty() && sameIdentity(g_known.file, now) ? g_known.md5 : std::string();
}

void remember(const FileIdentity& file, const std::string& md5) {
  std::lock_guard<std::mutex> lock(g_knownMutex);
  g_known.file = file;
  g_known.md5 = string_helper::toLower(md5);
}

// Keeps what was read only when nothing touched the file while it was read.
void rememberRead(int fd, const std::string& md5, const FileIdentity& before) {
  FileIdentity after;
  if (identify(fd, before.path, after) && sameIdentity(before, after)) remember(after, md5);
}

}  // namespace

void rememberFileDigest(int fd, const std::string& path, const std::string& md5, unsigned long long hashedBytes) {
  FileIdentity file;
  // Bytes that reached the file some other way would make the digest another file's.
  if (md5.empty() || !identify(fd, path, file) || static_cast<unsigned long long>(file.size) != hashedBytes) {
    forgetFileDigest(path);
    return;
  }
  remember(file, md5);
}

std::string knownFileDigest(const std::string& path) {
  const Descriptor file(openPackageFile(path, PackageFileAccess::Read));
  FileIdentity now;
  if (file.get() < 0 || !identify(file.get(), path, now)) return {};
  return knownDigestOf(now);
}

void forgetFileDigest(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_knownMutex);
  if (g_known.file.path == path) g_known = KnownDigest{};
}

bool hashFileHead(int fd, unsigned long long length, MD5& md5) {
  std::unique_ptr<char[]> block(new char[kHashBlock]);
  unsigned long long done = 0;
  while (done < length) {
    if (readStopped()) return false;
    const std::size_t want = static_cast<std::size_t>(std::min<unsigned long long>(kHashBlock, length - done));
    const ssize_t got = pread(fd, block.get(), want, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    addPackageBytesRead(static_cast<unsigned long long>(got));
    md5.update(block.get(), static_cast<std::size_t>(got));
    done += static_cast<unsigned long long>(got);
  }
  return true;
}

unsigned long long packageBytesRead() { return g_packageBytesRead.load(std::memory_order_relaxed); }

void addPackageBytesRead(unsigned long long bytes) { g_packageBytesRead.fetch_add(bytes, std::memory_order_relaxed); }

namespace {
thread_local const std::atomic<bool>* t_readStop = nullptr;
}

ScopedReadStop::ScopedReadStop(const std::atomic<bool>* stop) { t_readStop = stop; }
ScopedReadStop::~ScopedReadStop() { t_readStop = nullptr; }

bool readStopped() { return t_readStop != nullptr && t_readStop->load(); }

unsigned long long getFileSize(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) return 0;
  return static_cast<unsigned long long>(info.st_size);
}

bool is_same_file(const std::string& path, unsigned long long expectedSize, const std::string& expectedMd5) {
  const bool exists = fileExists(path);
  if (expectedMd5.empty() || !exists) {
    VLOG_ERROR("is_same_file: path=%s, file_exists=%d, expected_md5=%s", path.c_str(), exists ? 1 : 0,
               expectedMd5.c_str());
    return false;
  }
  const Descriptor file(openPackageFile(path, PackageFileAccess::Read));
  FileIdentity before;
  if (file.get() < 0 || !identify(file.get(), path, before)) {
    VLOG_ERROR("file open failed.");
    return false;
  }
  const auto fileSize = static_cast<unsigned long long>(before.size);
  if (fileSize != expectedSize) {
    VLOG_ERROR("file size not match: file=%s, expected_size=%llu, file_size=%llu", path.c_str(), expectedSize,
               fileSize);
    return false;
  }
  std::string md5 = knownDigestOf(before);
  if (!md5.empty()) {
    VLOG_INFO("is_same_file: %s is unchanged since its digest was taken; not read again", path.c_str());
  } else {
    md5 = md5OfRest(file.get());
    if (!md5.empty()) rememberRead(file.get(), md5, before);
  }
  if (md5.size() != expectedMd5.size()) {
    VLOG_ERROR("file md5 size not match");
    return false;
  }
  VLOG_INFO("source expected_size:%llu,expected_md5:%s, current file md5:%s,file_size:%llu", expectedSize,
            expectedMd5.c_str(), md5.c_str(), fileSize);
  if (!string_helper::isCaseInsensitiveMatch(md5, expectedMd5)) {
    VLOG_ERROR("file md5 not match");
    return false;
  }
  return true;
}

}  // namespace file_helper
