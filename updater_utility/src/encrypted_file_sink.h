// spdlog sink that writes every record as one enciphered line and flushes it at once, so a
// crash loses at most the record being written.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

namespace velto_log {

class encrypted_file_sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit encrypted_file_sink(const std::string& path);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  std::filesystem::path path_;
  std::ofstream stream_;
};

}  // namespace velto_log
