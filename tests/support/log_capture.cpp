/*
 * Sets up an encrypted log for a case and reads it back as plain lines. Searching, counting and
 * LogCapture::text all go through logLines, which reads the whole file anew at each call, so a
 * result reflects what the file holds at that moment.
 */
#include "support/log_capture.h"

#include <cstdlib>
#include <fstream>

#include "build_settings.h"
#include "log/log_cipher.h"
#include "log/logger.h"

namespace test_support {

void startTestLog(const TempDir& home) {
  velto_log::close_logger();
  setenv("XDG_DATA_HOME", home.str().c_str(), 1);
  velto_log::init_logger("Lumora", "downloader.log", velto_log::StorageMode::Encrypted);
}

bool decipherLine(const std::string& line, std::string& plain, std::string& error) {
  // Read each time: a case may replace the key.
  log_cipher::Key key{};
  log_cipher::parseHexKey(build_settings::get(build_settings::Setting::LogKey), key);
  return log_cipher::DecryptLine(line, key, plain, error);
}

std::vector<std::string> logLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  std::string line, plain, error;
  // A file that cannot be opened yields no lines, so a missing log looks the same as an empty one.
  while (std::getline(in, line)) {
    lines.push_back(decipherLine(line, plain, error) ? plain : "<undecipherable: " + error + ">");
  }
  return lines;
}

bool logContains(const std::string& path, const std::string& text) {
  for (const auto& line : logLines(path)) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> logLines() { return logLines(velto_log::get_log_path()); }

int countLogLines(const std::string& text) {
  int count = 0;
  for (const auto& line : logLines()) {
    // Counts lines, not occurrences: a line holding the text twice adds one.
    if (line.find(text) != std::string::npos) ++count;
  }
  return count;
}

std::string LogCapture::text() const {
  std::string all;
  for (const auto& line : logLines()) all += line + "\n";
  return all;
}

}  // namespace test_support
