#include "ui_test_support.h"

#include <fstream>

#include "build_settings.h"
#include "log_cipher.h"
#include "ui/DownloaderWindowController.h"
#include "ui/window_views.h"

namespace ui_test {

QImage grabWindow(const DownloaderWindowController& window) {
  return window.window()->grab().toImage();
}

QColor contentPixel(const QImage& grab, int x, int y) {
  const qreal ratio = grab.devicePixelRatio();
  return grab.pixelColor(qRound(x * ratio), qRound((y + DownloaderWindow::kTitleBarHeight) * ratio));
}

std::vector<std::string> readLog(const std::string& path) {
  log_cipher::Key key{};
  log_cipher::parseHexKey(build_settings::get(build_settings::Setting::LogKey), key);
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::string plain;
    std::string error;
    lines.push_back(log_cipher::DecryptLine(line, key, plain, error) ? plain : "undecipherable: " + error);
  }
  return lines;
}

bool logContains(const std::string& path, const std::string& text) {
  for (const std::string& line : readLog(path)) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace ui_test
