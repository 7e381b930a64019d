// An updater that replays a scripted run through the status callback, for tests of what sits
// above the engine (the controller, the front ends, the window's delegate). The run is either
// data (Script) or a function of the test's (Run) that sends what it likes through send().
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "AbstractUpdater.h"

namespace test_support {

using Event = std::pair<UpdateStatus, int>;

class ScriptedUpdater : public AbstractUpdater {
 public:
  struct Script {
    int downloadInfoResult = 0;
    std::vector<Event> events;
    std::uint16_t result = kFailure;
    std::vector<Event> retryEvents;
    bool retryResult = false;
    std::shared_future<void> gate;  // when valid, startUpdate waits for it
    bool runUntilStopped = false;   // after the events, wait for stopUpdate, then fail the download
    std::function<void()> whenWaiting;  // with runUntilStopped: called as that wait begins
    // Played through the engine's own onDownloadProgress before the events, with byte reports
    // for a package of packageSize bytes.
    std::vector<double> downloadPercents;
    unsigned long long packageSize = 0;
  };

  using Run = std::function<std::uint16_t(ScriptedUpdater&)>;

  explicit ScriptedUpdater(Script s) : script(std::move(s)) {}
  explicit ScriptedUpdater(Run run) : run_(std::move(run)) {}

  void send(UpdateStatus status, int value) { sendStatus(status, value); }

  int getDownloadInfo() override { return script.downloadInfoResult; }
  std::uint16_t startUpdate() override {
    if (run_) return run_(*this);
    if (script.gate.valid()) script.gate.wait();
    downloadInfo.size = script.packageSize;
    for (double percent : script.downloadPercents) onDownloadProgress(percent);
    for (const auto& [status, value] : script.events) sendStatus(status, value);
    if (script.runUntilStopped) {
      if (script.whenWaiting) script.whenWaiting();
      while (!isStopRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      sendStatus(UpdateStatus::DownloadFailed, 0);
      return kFailure;
    }
    return script.result;
  }
  bool retryInstall() override {
    ++retries;
    for (const auto& [status, value] : script.retryEvents) sendStatus(status, value);
    return script.retryResult;
  }
  bool InstallSetupPacket() override { return true; }
  bool SaveCacheInfo() override { return true; }

  Script script;
  int retries = 0;

 private:
  Run run_;
};

inline ScriptedUpdater::Script scripted(int info, std::vector<Event> events = {},
                                        std::uint16_t result = AbstractUpdater::kFailure) {
  ScriptedUpdater::Script script;
  script.downloadInfoResult = info;
  script.events = std::move(events);
  script.result = result;
  return script;
}

}  // namespace test_support
