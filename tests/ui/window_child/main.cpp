// lumora-downloader as it ships (run_app.cpp), with the engine replaced by a scripted one, for
// tests that drive the real window from outside its process (AT-SPI under Xvfb, other front
// ends beside it). Linked into this test program only. The environment chooses:
//   LUMORA_TEST_SCRIPT     fail-download, cancel-password or succeed: the run the engine plays
//   LUMORA_TEST_STEPS      a FIFO; the engine reads one line from it before each event it sends,
//                          so the test paces the run (absent: the events follow at once)
//   LUMORA_TEST_AUTOSTART  1: Install Now is pressed as soon as the window is up
// Telemetry goes to a closed loopback port.
// The engine is a stand-in: these tests are about the window, whose real engine needs a
// package server and the password prompt.
#include <QTimer>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "controller/DownloaderController.h"
#include "log/logger.h"
#include "support/scripted_updater.h"
#include "support/settings_override.h"
#include "ui/AppDelegate.h"
#include "ui/run_app.h"

namespace {

using test_support::Event;
using test_support::ScriptedUpdater;

struct RunScript {
  std::vector<Event> events;
  std::uint16_t result = AbstractUpdater::kFailure;
  std::vector<Event> retryEvents;
  bool retryResult = false;
};

RunScript scriptNamed(const std::string& name) {
  RunScript s;
  if (name == "fail-download") {
    s.events = {{UpdateStatus::Progress, 10}, {UpdateStatus::Progress, 50}, {UpdateStatus::DownloadFailed, 0}};
  } else if (name == "cancel-password") {
    s.events = {{UpdateStatus::Progress, 50},
                {UpdateStatus::DownloadCompleted, 85},
                {UpdateStatus::VerificationPassed, 90},
                {UpdateStatus::Installing, 95},
                {UpdateStatus::InstallCancelled, 0}};
    s.retryEvents = {{UpdateStatus::Installing, 95}, {UpdateStatus::Installing, 96}, {UpdateStatus::Installing, 100}};
    s.retryResult = true;
  } else if (name == "succeed") {
    s.events = {{UpdateStatus::Progress, 50},
                {UpdateStatus::DownloadCompleted, 85},
                {UpdateStatus::VerificationPassed, 90},
                {UpdateStatus::Installing, 95},
                {UpdateStatus::Installing, 96},
                {UpdateStatus::Installing, 100}};
    s.result = AbstractUpdater::kSuccess;
  }
  return s;
}

// Waits for the test's go before each event, when it paces the run.
void awaitStep() {
  const char* steps = std::getenv("LUMORA_TEST_STEPS");
  if (!steps || !*steps) return;
  static std::ifstream fifo(steps);
  std::string line;
  std::getline(fifo, line);
}

class PacedEngine : public ScriptedUpdater {
 public:
  explicit PacedEngine(RunScript script)
      : ScriptedUpdater(ScriptedUpdater::Script{}), script_(std::move(script)) {}

  std::uint16_t startUpdate() override {
    VLOG_INFO("Scripted run started");
    for (const auto& [status, value] : script_.events) {
      awaitStep();
      send(status, value);
    }
    return script_.result;
  }
  bool retryInstall() override {
    for (const auto& [status, value] : script_.retryEvents) {
      awaitStep();
      send(status, value);
    }
    return script_.retryResult;
  }

 private:
  RunScript script_;
};

}  // namespace

int main(int argc, char** argv) {
  test_settings::set(build_settings::Setting::TelemetryUrl, "https://127.0.0.1:9/telemetry");
  RunHooks hooks;
  if (const char* name = std::getenv("LUMORA_TEST_SCRIPT")) {
    const RunScript script = scriptNamed(name);
    hooks.controllerFactory = [script] {
      return new DownloaderController([script] { return std::make_unique<PacedEngine>(script); });
    };
  }
  const char* autostart = std::getenv("LUMORA_TEST_AUTOSTART");
  if (autostart && std::string(autostart) == "1") {
    hooks.afterLaunch = [](AppDelegate& delegate) {
      QTimer::singleShot(0, &delegate, [&delegate] {
        if (delegate.windowController) delegate.windowController->onInstallClicked();
      });
    };
  }
  return runDownloaderApp(argc, argv, hooks);
}
