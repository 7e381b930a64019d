// The threaded MD5 must give the digest of exactly the bytes fed, in order, however they are
// cut and whatever was hashed before it started.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "verify/md5.h"
#include "verify/threaded_md5.h"

namespace {

struct FeedCase {
  const char* name;
  std::size_t head;   // hashed before, as for the kept part of a resumed file
  std::size_t total;  // bytes fed after it
  std::size_t piece;  // the size of each update
};

void PrintTo(const FeedCase& c, std::ostream* os) { *os << c.name; }

std::string bytes(std::size_t n) {
  std::mt19937 random(7);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

class ThreadedMd5Feed : public ::testing::TestWithParam<FeedCase> {};

TEST_P(ThreadedMd5Feed, EqualsTheDigestOfTheWholeStream) {
  const FeedCase& c = GetParam();
  const std::string data = bytes(c.head + c.total);
  MD5 head;
  head.update(data.data(), c.head);
  ThreadedMd5 md5(head);
  for (std::size_t at = c.head; at < data.size(); at += c.piece) {
    md5.update(data.data() + at, std::min(c.piece, data.size() - at));
  }
  const std::string expected = MD5(data.data(), data.size()).toHex();
  EXPECT_EQ(expected, md5.toHex());
  // Finished: later bytes change nothing.
  md5.update("x", 1);
  EXPECT_EQ(expected, md5.toHex());
}

constexpr std::size_t kMiB = std::size_t{1} << 20;

INSTANTIATE_TEST_SUITE_P(
    Cuts, ThreadedMd5Feed,
    ::testing::Values(FeedCase{"Nothing", 0, 0, 1}, FeedCase{"OneByte", 0, 1, 1},
                      FeedCase{"ExactlyOneBlock", 0, kMiB, kMiB}, FeedCase{"OneBlockAndOneByte", 0, kMiB + 1, 4096},
                      // More than the blocks in flight, in pieces that straddle every block edge.
                      FeedCase{"ManyBlocksInOddPieces", 0, 9 * kMiB + 17, 100003},
                      FeedCase{"PiecesLargerThanABlock", 0, 6 * kMiB, 3 * kMiB + 5},
                      FeedCase{"AfterAKeptHead", 12345, 3 * kMiB, 16384},
                      FeedCase{"KeptHeadOnly", 4096, 0, 1}),
    [](const auto& row) { return std::string(row.param.name); });

// The thread ids of this process; a thread that ends while they are read is simply missed.
std::set<std::string> ownThreads() {
  std::set<std::string> ids;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
       it.increment(error)) {
    ids.insert(it->path().filename().string());
  }
  return ids;
}

TEST(ThreadedMd5, DestroyedUnfinishedStillEndsItsThread) {
  const std::string data = bytes(5 * kMiB);
  const std::set<std::string> before = ownThreads();
  auto md5 = std::make_unique<ThreadedMd5>();
  std::set<std::string> started;
  for (const std::string& id : ownThreads()) {
    if (before.count(id) == 0) started.insert(id);
  }
  ASSERT_FALSE(started.empty()) << "the hashing thread did not show up in /proc/self/task";
  md5->update(data.data(), data.size());
  md5.reset();  // must not hang

  // The thread is joined by now; its /proc entry goes once the kernel has reaped it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto stillThere = [&] {
    const std::set<std::string> now = ownThreads();
    return std::any_of(started.begin(), started.end(), [&](const std::string& id) { return now.count(id) != 0; });
  };
  while (stillThere() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(stillThere()) << "the hashing thread outlived its object";
}

}  // namespace
