// soak [RUNS] [SEED]: RUNS (default 200) whole runs, one after the other, through one
// DownloaderController against an in-process lumora-devserver. Each run draws a fault from
// scenarios.cpp at random (seeded; the seed is printed, give it again to repeat a sequence),
// downloads, verifies and installs the demo package through apt, starting without it, and must
// end in the result its fault calls for. After every run nothing may be left: descriptors,
// threads, child processes, files in the download folder, /tmp or /root. Resident memory is
// sampled after every run and reported as a trend.
//
// Needs root: it installs for real, in a throwaway copy of the machine (an overlay of / in a
// private mount namespace), and it gives itself private /tmp and /root mounts so
// that other programs on the machine cannot blur the counts. Exit status 0 when every run
// matched and nothing was left behind.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "census.h"
#include "controller/DownloaderController.h"
#include "fs/file_helper.h"
#include "install/macos_safe_process.h"
#include "log/logger.h"
#include "net/transfer_limits.h"
#include "pause.h"
#include "scenarios.h"
#include "support/dev_server_fixture.h"
#include "support/settings_override.h"
#include "support/temp_dir.h"
#include "support/throwaway_system.h"
#include "verify/md5.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kPackage = "lumora_1.0.0_all.deb";
const char* const kProduct = "lumora";

void noPause(std::chrono::milliseconds) {}

// The controller's states, as a front end would see them.
class Recorder {
 public:
  void record(DownloaderState state, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state == DownloaderState::Completed || state == DownloaderState::Failed) {
      ended_ = true;
      result_ = state == DownloaderState::Completed ? "completed" : text;
    }
    changed_.notify_all();
  }
  void reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = false;
    result_.clear();
  }
  // The run's result ("completed" or the failure code); empty after two minutes without one.
  std::string waitForEnd(const DownloaderController& controller) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::minutes(2), [this] { return ended_; })) return {};
    const std::string result = result_;
    lock.unlock();
    while (controller.isRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return result;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;
  std::string result_;
};

struct Fixture {
  fs::path work;
  fs::path serve;
  fs::path downloads;
  fs::path packages;  // this user's folder inside downloads, where the package goes
  fs::path home;
  std::string denyOnce, fail, denyState;
  std::unique_ptr<test_support::TestServer> server;
  std::string packageMd5;
  unsigned long long packageSize = 0;
};

std::string writeScript(const fs::path& path, const std::string& body) {
  test_support::writeFile(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
  return path.string();
}

// Every run starts with the product absent, as on a machine that never had it.
void productAbsent() { test_support::purgePackages({kProduct}); }

int packagesIn(const fs::path& dir) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    n += it->path().extension() == ".deb";
  }
  return n;
}

// Sets the scenario up, runs it to its end and says how it ended: "installed", a failure
// code, or a description of what went wrong.
std::string runScenario(Fixture& f, DownloaderController& controller, Recorder& recorder, const soak::Scenario& s) {
  productAbsent();
  if (s.prefix) (*f.server)->setFault(s.prefix, s.fault, s.times);
  switch (s.extra) {
    case soak::Extra::None: break;
    case soak::Extra::CancelThenRetry:
      fs::remove(f.denyState);
      macos_safe_process::detail::setElevationProgramForTesting(f.denyOnce);
      break;
    case soak::Extra::ElevationFails: macos_safe_process::detail::setElevationProgramForTesting(f.fail); break;
    case soak::Extra::SignerNotAllowed:
      test_support::writeFile(f.serve / "config.json",
                              "{\"version\":\"1.0.0\",\"url\":\"" + f.server->url(std::string("/packages/") + kPackage) +
                                  "\",\"md5\":\"" + f.packageMd5 + "\",\"size\":" + std::to_string(f.packageSize) +
                                  ",\"subject\":[\"Someone Else\"]}");
      break;
  }

  recorder.reset();
  controller.startDownload("");
  std::string result = recorder.waitForEnd(controller);
  if (s.extra == soak::Extra::CancelThenRetry && result == "USER_CANCEL_INSTALL") {
    // The package is kept for the retry, which the user then grants.
    if (packagesIn(f.packages) != 1) result = "cancelled without keeping the package";
    else {
      recorder.reset();
      controller.retryInstall();
      result = recorder.waitForEnd(controller);
    }
  }

  (*f.server)->clearFaults();
  macos_safe_process::detail::setElevationProgramForTesting("");
  fs::remove(f.serve / "config.json");

  const bool installed = test_support::packageState(kProduct).rfind("ii ", 0) == 0;
  if (result.empty()) return "no end within two minutes";
  if (result == "completed") return installed ? soak::kInstalled : "completed without installing";
  if (installed) return result + " but installed";
  return result;
}

const soak::Scenario& scenarioNamed(const std::string& name) {
  for (const auto& s : soak::scenarios()) {
    if (name == s.name) return s;
  }
  std::abort();
}

struct Trend {
  double slopeKibPerRun = 0;
};

// Least squares over the samples.
Trend trendOf(const std::vector<long>& samples, std::size_t from) {
  Trend trend;
  const std::size_t n = samples.size() - from;
  if (n < 2) return trend;
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (std::size_t i = from; i < samples.size(); ++i) {
    const double x = static_cast<double>(i), y = static_cast<double>(samples[i]);
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  const double dn = static_cast<double>(n);
  trend.slopeKibPerRun = (dn * sxy - sx * sy) / (dn * sxx - sx * sx);
  return trend;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  const unsigned long seed =
      argc > 2 ? std::strtoul(argv[2], nullptr, 10)
               : static_cast<unsigned long>(Clock::now().time_since_epoch().count() % 1000000007);
  if (runs <= 0) {
    std::fprintf(stderr, "usage: soak [RUNS] [SEED]\n");
    return 2;
  }
  if (geteuid() != 0) {
    std::fprintf(stderr, "soak: needs root (it installs, in a throwaway copy of this machine)\n");
    return 77;
  }
  // Installs go through apt into a copy of the machine whose changes are gone at the end.
  test_support::enterThrowawaySystem(argc, argv);
  if (!test_support::insideThrowawaySystem()) {
    std::fprintf(stderr, "soak: %s\n", test_support::throwawaySystemSkipReason());
    return 1;
  }
  test_settings::set(build_settings::Setting::InstallRoot, "/");
  std::string error;
  if (!soak::privateScratchMounts(error)) {
    std::fprintf(stderr, "soak: cannot make private /tmp and /root: %s\n", error.c_str());
    return 1;
  }
  std::printf("soak: %d runs, seed %lu\n", runs, seed);

  test_support::TempDir scratch;
  Fixture f;
  f.work = scratch.path();
  f.serve = f.work / "serve";
  f.downloads = f.work / "downloads";
  f.packages = f.downloads / file_helper::privateDownloadFolderName();
  f.home = f.work / "home";
  for (const auto& dir : {f.serve, f.downloads, f.home}) fs::create_directories(dir);
  fs::copy_file(LUMORA_BINARY_DIR "/demo/" + std::string(kPackage), f.serve / kPackage);
  {
    const std::string bytes = test_support::readFile(f.serve / kPackage);
    f.packageSize = bytes.size();
    f.packageMd5 = MD5(bytes.data(), bytes.size()).toHex();
  }
  f.denyState = (f.work / "asked").string();
  f.denyOnce = writeScript(f.work / "deny-once", "if [ -e \"" + f.denyState + "\" ]; then exec \"$@\"; fi\n: > \"" +
                                                     f.denyState + "\"\nexit 126\n");
  f.fail = writeScript(f.work / "fail", "echo \"elevation: not permitted\" >&2\nexit 1\n");

  setenv("XDG_DATA_HOME", f.home.c_str(), 1);
  setenv("TMPDIR", f.downloads.c_str(), 1);
  velto_log::init_logger("Lumora", "downloader.log", velto_log::StorageMode::Encrypted);
  engine_pause::setPauseHookForTesting(&noPause);
  transfer_limits::setStallTimeoutForTesting(std::chrono::seconds(1));
  f.server = std::make_unique<test_support::TestServer>(f.serve);
  f.server->useForSettings();

  Recorder recorder;
  auto controllerOwner = std::make_unique<DownloaderController>();
  DownloaderController& controller = *controllerOwner;
  controller.stateCallback = [&recorder](DownloaderState state, int, const std::string& text) {
    recorder.record(state, text);
  };
  // The package itself lives in this user's folder inside the download folder.
  const std::vector<std::string> watched = {f.downloads.string(), f.packages.string(), "/tmp", "/root",
                                            (f.home / "Lumora").string()};

  // Warm-up: a clean run and one that reaches the QtNetwork rung, so that libraries set
  // themselves up (TLS, Qt's threads, the server's pool) before anything is counted.
  for (const char* name : {"clean", "package redirect:5"}) {
    const soak::Scenario& s = scenarioNamed(name);
    const std::string warmUp = runScenario(f, controller, recorder, s);
    if (warmUp != soak::kInstalled) {
      std::fprintf(stderr, "soak: the warm-up run %s ended in %s\n", name, warmUp.c_str());
      return 1;
    }
  }
  (*f.server)->clearRecords();
  fs::remove_all(f.serve / "telemetry");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  soak::Census base = soak::takeCensus(watched);
  const soak::Census first = base;
  std::printf("after the warm-up: %d descriptors, %d threads, %d child processes, %zu files watched, RSS %ld KiB\n",
              base.fds, base.threads, base.children, base.files.size(), base.rssKib);

  std::mt19937 random(static_cast<std::mt19937::result_type>(seed));
  std::uniform_int_distribution<std::size_t> pick(0, soak::scenarios().size() - 1);
  std::map<std::string, std::pair<int, int>> byScenario;  // name -> (runs, as expected)
  std::vector<long> rss;
  int mismatches = 0, leaks = 0, maxFds = base.fds, maxThreads = base.threads, maxFiles = 0, kept = 0;
  double slowest = 0;
  const auto start = Clock::now();

  for (int run = 1; run <= runs; ++run) {
    const soak::Scenario& s = soak::scenarios()[pick(random)];
    const auto began = Clock::now();
    const std::string outcome = runScenario(f, controller, recorder, s);
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    slowest = std::max(slowest, seconds);
    // What may stay: the package of a failed installation, kept for a retry.
    soak::Census allowed = base;
    std::string outcomeChecked = outcome;
    if (s.keepsPackage && outcome == s.expected) {
      if (packagesIn(f.packages) == 1) {
        allowed.files.push_back((f.packages / kPackage).string());
        std::sort(allowed.files.begin(), allowed.files.end());
      } else {
        outcomeChecked += " without keeping the package";
      }
    }
    const bool matched = outcomeChecked == s.expected;
    auto& tally = byScenario[s.name];
    ++tally.first;
    tally.second += matched;
    if (!matched) ++mismatches;

    (*f.server)->clearRecords();
    fs::remove_all(f.serve / "telemetry");
    productAbsent();
    // Sockets close and threads end a moment after the run reports its end.
    soak::Census now = soak::takeCensus(watched);
    for (int wait = 0; wait < 250 && !now.holdsNoMoreThan(allowed); ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      now = soak::takeCensus(watched);
    }
    maxFds = std::max(maxFds, now.fds);
    maxThreads = std::max(maxThreads, now.threads);
    int extraFiles = 0;
    for (const auto& file : now.files) extraFiles += !std::binary_search(allowed.files.begin(), allowed.files.end(), file);
    maxFiles = std::max(maxFiles, extraFiles);
    kept += static_cast<int>(allowed.files.size() - base.files.size());
    rss.push_back(now.rssKib);
    std::printf("run %3d/%d  %-28s %-28s %6.2f s  fds %d  threads %d  RSS %ld KiB%s\n", run, runs, s.name,
                outcomeChecked.c_str(), seconds, now.fds, now.threads, now.rssKib,
                matched ? "" : ("  EXPECTED " + std::string(s.expected)).c_str());
    if (!now.holdsNoMoreThan(allowed)) {
      ++leaks;
      for (const auto& line : soak::describeDifferences(allowed, now)) std::printf("    LEFT: %s\n", line.c_str());
      base = now;  // report each leak once
    }
    std::fflush(stdout);
  }

  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  // A package kept for a retry goes with the controller.
  const int keptAtTheEnd = packagesIn(f.packages);
  controllerOwner.reset();
  std::printf("packages in the download folder: %d after the last run, %d once the controller was gone\n",
              keptAtTheEnd, packagesIn(f.packages));
  std::printf("\n%d runs in %.1f s (%.2f s a run, slowest %.2f s), seed %lu\n", runs, elapsed, elapsed / runs, slowest,
              seed);
  std::printf("%-30s %5s %9s  %s\n", "scenario", "runs", "expected", "result");
  for (const auto& s : soak::scenarios()) {
    const auto it = byScenario.find(s.name);
    if (it == byScenario.end()) continue;
    std::printf("%-30s %5d %9d  %s\n", s.name, it->second.first, it->second.second, s.expected);
  }
  std::printf("outcomes not as expected: %d\n", mismatches);
  std::printf("descriptors: %d after the warm-up, at most %d after a run; threads: %d, at most %d; "
              "files left: at most %d (besides %d packages kept for a retry); runs that left something: %d\n",
              first.fds, maxFds, first.threads, maxThreads, maxFiles, kept, leaks);
  const std::size_t half = rss.size() / 2;
  std::printf("RSS: %ld KiB after the warm-up, %ld after run 1, %ld after run %zu, %ld at the end, peak %ld; "
              "trend %.1f KiB a run over all runs, %.1f over the second half\n",
              first.rssKib, rss.front(), rss[half], half + 1, rss.back(), *std::max_element(rss.begin(), rss.end()),
              trendOf(rss, 0).slopeKibPerRun, trendOf(rss, half).slopeKibPerRun);
  return mismatches == 0 && leaks == 0 ? 0 : 1;
}
