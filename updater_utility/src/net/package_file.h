// PackageFile: the file a transfer writes the package into, through a buffer of its own so the
// body reaches the disk in big writes, and the MD5 of its whole content, taken as the bytes are
// written: the checks after the transfer then need not read it again. The hashing runs on a
// thread of its own (ThreadedMd5); the transfer's thread only copies, and keeps receiving.
//
// Used by one thread. Nothing throws; a failed write is remembered and fails flush.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "verify/threaded_md5.h"

class PackageFile {
 public:
  explicit PackageFile(std::size_t bufferBytes);
  ~PackageFile();
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;

  // Appending resumes the file that is there, whose kept part is hashed first (read once,
  // through the same descriptor); otherwise a new file takes the place of whatever is at the
  // name (file_helper::openPackageFile). False when it cannot be opened.
  bool open(const std::string& path, bool append);
  // The size when it was opened: where a resumed transfer goes on.
  long long openedSize() const { return openedSize_; }
  // What was kept and what this transfer gave, written out or not.
  unsigned long long currentSize() const { return written_ + used_; }

  // Takes the bytes, writing the buffer out whenever it fills; false when a write failed.
  bool write(const char* data, std::size_t length);
  // Free room at the end of the buffer, for a reader that fills it directly (writing the buffer
  // out first when it is full), and the count of bytes it put there. Null when a write failed.
  char* room(std::size_t& size);
  void commit(std::size_t size) { used_ += size; }
  // A failure of the transfer's own that must fail the file too.
  void markFailed() { failed_ = true; }

  // Writes out what the buffer holds; false when that fails, or a write or the transfer failed
  // before, or the file is not open.
  bool flush();
  // After a flush that succeeded: the digest now belongs to the file as it stands.
  void rememberDigest(const std::string& path);
  // False when the descriptor could not be closed cleanly.
  bool close();

 private:
  bool writeOut();

  const std::size_t capacity_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  int fd_ = -1;
  long long openedSize_ = 0;
  unsigned long long written_ = 0;  // kept part plus what reached the file
  std::unique_ptr<ThreadedMd5> md5_;
  bool digestValid_ = false;
  bool failed_ = false;
};
