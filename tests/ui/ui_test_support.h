// Helpers of the window tests: pictures of the window, the deciphered log, a scripted engine.
#pragma once

#include <QColor>
#include <QImage>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "AbstractUpdater.h"

class DownloaderWindowController;

namespace ui_test {

// The whole window (title bar and content) as it would be painted now.
QImage grabWindow(const DownloaderWindowController& window);
// The colour of a point of the 640 x 420 content area, in the content's own coordinates.
QColor contentPixel(const QImage& grab, int x, int y);

// The lines of an enciphered log file, deciphered with the build's key.
std::vector<std::string> readLog(const std::string& path);
bool logContains(const std::string& path, const std::string& text);

// An engine whose run is a test's function; the download information always arrives.
class ScriptedUpdater : public AbstractUpdater {
 public:
  using Script = std::function<std::uint16_t(ScriptedUpdater&)>;
  explicit ScriptedUpdater(Script script) : script_(std::move(script)) {}
  std::uint16_t startUpdate() override { return script_(*this); }
  int getDownloadInfo() override { return 0; }
  bool InstallSetupPacket() override { return false; }
  bool SaveCacheInfo() override { return true; }
  void send(UpdateStatus status, int value) {
    if (statusCallback) statusCallback(status, value);
  }

 private:
  Script script_;
};

}  // namespace ui_test
