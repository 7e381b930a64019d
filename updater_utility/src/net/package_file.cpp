#include "net/package_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "fs/file_helper.h"
#include "verify/md5.h"

PackageFile::PackageFile(std::size_t bufferBytes) : capacity_(bufferBytes) {}

PackageFile::~PackageFile() { close(); }

bool PackageFile::open(const std::string& path, bool append) {
  const int fd = file_helper::openPackageFile(
      path, append ? file_helper::PackageFileAccess::Append : file_helper::PackageFileAccess::Fresh);
  if (fd < 0) return false;
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  openedSize_ = static_cast<long long>(status.st_size);
  written_ = static_cast<unsigned long long>(status.st_size);
  MD5 head;
  // An empty file needs no read. If the kept part cannot be hashed, the transfer still goes on,
  // and rememberDigest passes an empty digest.
  digestValid_ = written_ == 0 || file_helper::hashFileHead(fd, written_, head);
  md5_ = std::make_unique<ThreadedMd5>(head);
  buffer_ = std::make_unique<char[]>(capacity_);
  return true;
}

bool PackageFile::write(const char* data, std::size_t length) {
  while (length > 0) {
    std::size_t size = 0;
    char* free = room(size);
    if (free == nullptr) return false;
    const std::size_t taken = std::min(size, length);
    std::memcpy(free, data, taken);
    commit(taken);
    data += taken;
    length -= taken;
  }
  return true;
}

char* PackageFile::room(std::size_t& size) {
  if (failed_ || buffer_ == nullptr) return nullptr;
  if (used_ == capacity_ && !writeOut()) return nullptr;
  size = capacity_ - used_;
  return buffer_.get() + used_;
}

bool PackageFile::writeOut() {
  std::size_t done = 0;
  while (done < used_) {
    // A write may be short: with 100 bytes buffered and 60 accepted, the next round offers 40 from
    // offset 60.
    const ssize_t n = ::write(fd_, buffer_.get() + done, used_ - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed_ = true;
      return false;
    }
    md5_->update(buffer_.get() + done, static_cast<std::size_t>(n));
    written_ += static_cast<unsigned long long>(n);
    done += static_cast<std::size_t>(n);
  }
  used_ = 0;
  return true;
}

bool PackageFile::flush() {
  if (fd_ < 0 || failed_) return false;
  return writeOut();
}

void PackageFile::rememberDigest(const std::string& path) {
  if (fd_ < 0) return;
  file_helper::rememberFileDigest(fd_, path, digestValid_ ? md5_->toHex() : std::string(), written_);
}

bool PackageFile::close() {
  if (fd_ < 0) return true;
  // fd_ is cleared first, so a second close, the destructor's included, does nothing. Bytes not
  // flushed are dropped.
  const bool closed = ::close(std::exchange(fd_, -1)) == 0;
  buffer_.reset();
  return closed;
}
