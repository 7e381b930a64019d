// A stop from another thread ends each blocking step of the engine within a second: a request
// whose answer never comes (directly and through the DNS-over-HTTPS retry), a libcurl transfer
// that stalls, a pause, and the reading of a package for its checks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "fs/file_helper.h"
#include "net/downloader.h"
#include "net/request.h"
#include "pause.h"
#include "support/dev_server_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kOneSecond = std::chrono::milliseconds(1000);

// Runs `blocking` on this thread and sets `stop` once `reached` holds (checked from another
// thread); returns how long the step went on after the stop.
Clock::duration timeAfterStop(std::atomic<bool>& stop, const std::function<bool()>& reached,
                              const std::function<void()>& blocking) {
  Clock::time_point stoppedAt{};
  std::thread stopper([&] {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!reached() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The step is under way: give it a moment in its blocking wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stoppedAt = Clock::now();
    stop.store(true);
  });
  blocking();
  const auto ended = Clock::now();
  stopper.join();
  return ended - stoppedAt;
}

class StopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::startTestLog(home);
    test_support::writeFile(root / "config.json", R"({"version":"1"})");
    test_support::writeFile(root / "package.deb", std::string(4 * 1024 * 1024, 'p'));
    server.useForSettings();
  }

  std::size_t requestsTo(const std::string& path) { return server->requestsTo(path).size(); }

  test_support::TempDir home;
  test_support::TempDir root;
  test_support::TestServer server{root.path()};
};

TEST_F(StopTest, ARequestEndsAtOnceWhateverItWaitsFor) {
  const struct {
    const char* name;
    const char* heldPath;  // the server holds the answer to this path
    bool throughDoh;
  } rows[] = {
      {"the answer never comes", "/api/config/primary", false},
      {"the DNS-over-HTTPS answer never comes", "/dns-query", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server->setFault(row.heldPath, "slow:60000");
    std::atomic<bool> stop{false};
    request::JsonPost post;
    post.url = row.throughDoh ? server.urlWithHost("config.lumora.test", "/api/config/primary")
                              : server.url("/api/config/primary");
    post.body = "{}";
    post.stop = &stop;
    request::JsonAnswer answer;
    answer.body = "unset";
    const auto late = timeAfterStop(
        stop, [&] { return requestsTo(row.heldPath) > 0; }, [&] { answer = request::requestUrl(post); });
    EXPECT_LT(late, kOneSecond);
    EXPECT_EQ(answer.body, "");
    EXPECT_EQ(answer.errorCode, 42);
    server->clearFaults();
  }
}

TEST_F(StopTest, AStalledTransferEndsAtOnce) {
  server->setFault("/packages/", "stall:1048576");
  Downloader downloader;
  std::atomic<bool> ownerStop{false};
  downloader.followStop(&ownerStop);
  Downloader::Request request;
  request.url = server.url("/packages/package.deb");
  request.filePath = (home.path() / "package.deb").string();
  request.expectedSize = 4 * 1024 * 1024;
  Downloader::Outcome outcome;
  const auto late = timeAfterStop(
      ownerStop, [&] { return requestsTo("/packages/package.deb") > 0; },
      [&] {
        // As the updater stops: its own flag, then the transfer's.
        std::thread follower([&] {
          while (!ownerStop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          downloader.stopDownload();
        });
        outcome = downloader.startDownload(request);
        follower.join();
      });
  EXPECT_LT(late, kOneSecond);
  EXPECT_FALSE(outcome.delivered);
  EXPECT_EQ(outcome.resultCode, 42);
}

TEST_F(StopTest, APauseEndsAtOnce) {
  std::atomic<bool> stop{false};
  const auto late = timeAfterStop(
      stop, [] { return true; }, [&] { engine_pause::pause(std::chrono::seconds(20), &stop); });
  EXPECT_LT(late, kOneSecond);
}

// The checks of a package stop reading it once the run is stopped; without a stop they read
// it whole.
TEST_F(StopTest, ChecksStopReadingAStoppedRunsPackage) {
  const std::string path = (home.path() / "large.deb").string();
  {
    std::ofstream out(path, std::ios::binary);
    const std::string block(1024 * 1024, 'x');
    for (int i = 0; i < 64; ++i) out << block;
  }
  file_helper::forgetFileDigest(path);
  for (const bool stopped : {true, false}) {
    SCOPED_TRACE(stopped ? "stopped" : "running");
    std::atomic<bool> stop{stopped};
    const auto before = file_helper::packageBytesRead();
    {
      const file_helper::ScopedReadStop scope(&stop);
      file_helper::is_same_file(path, 64ULL * 1024 * 1024, "00000000000000000000000000000000");
    }
    const auto read = file_helper::packageBytesRead() - before;
    if (stopped) {
      EXPECT_EQ(read, 0u);
    } else {
      EXPECT_EQ(read, 64ULL * 1024 * 1024);
    }
    file_helper::forgetFileDigest(path);
  }
}

}  // namespace
