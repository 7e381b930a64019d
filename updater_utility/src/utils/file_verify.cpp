// Size and MD5 comparison of a downloaded file with what the configuration announced.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <mutex>

#include "logger.h"
#include "md5.h"
#include "utils/file_helper.h"

namespace file_helper {
namespace {

// Large reads keep the hash, not the system calls, the cost of checking a big package.
constexpr std::size_t kHashBlock = 1 << 20;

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
    const ssize_t got = read(fd, block.get(), kHashBlock);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {};
    if (got == 0) break;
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

// The last file whose digest matched, with what identifies its content. A file that is still
// the same inode, size and timestamps was not written since (a write always moves the change
// time, which no user can set back), so the download check and the verification right after
// it need not read a large package twice.
struct VerifiedFile {
  std::string path;
  std::string md5;  // lower case
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
};

std::mutex g_verifiedMutex;
VerifiedFile g_verified;

std::string lowered(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool identify(int fd, const std::string& path, VerifiedFile& file) {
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

bool verifiedBefore(const VerifiedFile& now, const std::string& md5) {
  std::lock_guard<std::mutex> lock(g_verifiedMutex);
  const VerifiedFile& was = g_verified;
  return !was.path.empty() && was.path == now.path && was.md5 == lowered(md5) && was.device == now.device &&
         was.inode == now.inode && was.size == now.size && sameTime(was.modified, now.modified) &&
         sameTime(was.changed, now.changed);
}

void rememberVerified(int fd, const std::string& md5, const VerifiedFile& before) {
  VerifiedFile after;
  // Only when nothing touched the file while it was read.
  if (!identify(fd, before.path, after) || after.inode != before.inode || after.size != before.size ||
      !sameTime(after.modified, before.modified) || !sameTime(after.changed, before.changed)) {
    return;
  }
  after.md5 = lowered(md5);
  std::lock_guard<std::mutex> lock(g_verifiedMutex);
  g_verified = after;
}

}  // namespace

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
  VerifiedFile before;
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
  if (verifiedBefore(before, expectedMd5)) {
    VLOG_INFO("is_same_file: %s unchanged since its digest matched %s", path.c_str(), expectedMd5.c_str());
    return true;
  }
  const std::string md5 = md5OfRest(file.get());
  if (md5.size() != expectedMd5.size()) {
    VLOG_ERROR("file md5 size not match");
    return false;
  }
  VLOG_INFO("source expected_size:%llu,expected_md5:%s, current file md5:%s,file_size:%llu", expectedSize,
            expectedMd5.c_str(), md5.c_str(), fileSize);
  for (std::size_t i = 0; i < md5.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(md5[i])) != std::tolower(static_cast<unsigned char>(expectedMd5[i]))) {
      VLOG_ERROR("file md5 not match");
      return false;
    }
  }
  rememberVerified(file.get(), md5, before);
  return true;
}

}  // namespace file_helper
