#include "support/log_capture.h"

#include <cstdlib>
#include <fstream>

#include "build_settings.h"
#include "log_cipher.h"
#include "logger.h"

namespace test_support {

void startTestLog(const TempDir& home) {
  setenv("XDG_DATA_HOME", home.str().c_str(), 1);
  velto_log::init_logger("Lumora", "downloader.log", velto_log::StorageMode::Encrypted);
}

std::vector<std::string> logLines() {
  log_cipher::Key key{};
  log_cipher::parseHexKey(build_settings::get(build_settings::Setting::LogKey), key);
  std::ifstream in(velto_log::get_log_path());
  std::vector<std::string> lines;
  std::string line, plain, error;
  while (std::getline(in, line)) {
    lines.push_back(log_cipher::DecryptLine(line, key, plain, error) ? plain : "<undecipherable: " + error + ">");
  }
  return lines;
}

int countLogLines(const std::string& text) {
  int count = 0;
  for (const auto& line : logLines()) {
    if (line.find(text) != std::string::npos) ++count;
  }
  return count;
}

}  // namespace test_support
