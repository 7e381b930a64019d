#include "log/encrypted_file_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fs/path_helper.h"
#include "log/log_cipher.h"

namespace velto_log {
namespace {

// Writes all of `text`; false when the file refuses it.
bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

encrypted_file_sink::encrypted_file_sink(const std::string& path) : path_(path_helper::pathFromUtf8(path)) { open(); }

encrypted_file_sink::~encrypted_file_sink() { close(); }

void encrypted_file_sink::open() {
  // Never through a link, never blocking on a FIFO, never into a file of someone else.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd_ < 0) return;
  struct stat st {};
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      ((st.st_mode & 077) != 0 && fchmod(fd_, 0600) != 0)) {
    close();
  }
}

void encrypted_file_sink::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void encrypted_file_sink::sink_it_(const spdlog::details::log_msg& msg) {
  if (fd_ < 0) {
    // The file may have become writable again; records are dropped until it does.
    open();
    if (fd_ < 0) return;
  }
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  std::string line(formatted.data(), formatted.size());
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();

  std::string encrypted;
  if (!log_cipher::EncryptLine(line, encrypted)) encrypted = log_cipher::kEncryptFailedLine;
  encrypted += '\n';
  // One write per line, so that lines stay whole. A failed write reopens on the next record.
  if (!writeAll(fd_, encrypted)) close();
}

void encrypted_file_sink::flush_() {
  // Every line went to the kernel when it was written; nothing is buffered here.
}

}  // namespace velto_log
