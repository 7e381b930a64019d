#include "encrypted_file_sink.h"

#include "log_cipher.h"
#include "utils/path_helper.h"

namespace velto_log {

encrypted_file_sink::encrypted_file_sink(const std::string& path)
    : path_(path_helper::pathFromUtf8(path)), stream_(path_, std::ios::app | std::ios::binary) {}

void encrypted_file_sink::sink_it_(const spdlog::details::log_msg& msg) {
  if (!stream_.is_open()) {
    // The file may have become writable again; records are dropped until it does.
    stream_.clear();
    stream_.open(path_, std::ios::app | std::ios::binary);
    if (!stream_.is_open()) return;
  }
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  std::string line(formatted.data(), formatted.size());
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();

  std::string encrypted;
  if (log_cipher::EncryptLine(line, encrypted)) {
    stream_ << encrypted << '\n';
  } else {
    stream_ << log_cipher::kEncryptFailedLine << '\n';
  }
  stream_.flush();
  if (!stream_) {
    // A failed write leaves the stream unusable; reopen on the next record.
    stream_.close();
  }
}

void encrypted_file_sink::flush_() {
  if (stream_.is_open()) stream_.flush();
}

}  // namespace velto_log
