// spdlog sink that writes every record as one enciphered line and hands it to the kernel at
// once, so a crash loses at most the record being written. The file is the user's alone: made
// with mode 0600, opened without following a link.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <filesystem>
#include <mutex>
#include <string>

namespace velto_log {

class encrypted_file_sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit encrypted_file_sink(const std::string& path);
  ~encrypted_file_sink() override;
  encrypted_file_sink(const encrypted_file_sink&) = delete;
  encrypted_file_sink& operator=(const encrypted_file_sink&) = delete;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  void open();
  void close();

  std::filesystem::path path_;
  int fd_ = -1;  // appends; -1 while the file cannot be opened
};

}  // namespace velto_log
