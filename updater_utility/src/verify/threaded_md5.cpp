/*
 * Hashes a stream on a worker thread fed through a bounded set of reusable blocks. update() fills
 * current_ and queues it when full; hashQueued() takes blocks in order, hashes them and returns
 * them to spare_. The mutex guards the queue, the spares and ending_, and one condition variable
 * wakes both sides.
 */
#include "verify/threaded_md5.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
// Four blocks in flight keep the hashing busy through the feeder's bursts.
constexpr std::size_t kMaxBlocks = 4;
}  // namespace

ThreadedMd5::ThreadedMd5(MD5 start) : md5_(std::move(start)), worker_([this] { hashQueued(); }) {}

// toHex() joins the worker; destroying a joinable std::thread would end the program.
ThreadedMd5::~ThreadedMd5() { toHex(); }

void ThreadedMd5::update(const char* data, std::size_t length) {
  if (finished_) return;
  while (length > 0) {
    if (!current_.bytes) {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return !spare_.empty() || blocks_ < kMaxBlocks; });
      if (!spare_.empty()) {
        current_ = std::move(spare_.back());
        spare_.pop_back();
      } else {
        ++blocks_;
        // The block is already counted, so allocation needs no lock.
        lock.unlock();
        current_.bytes = std::make_unique<char[]>(kBlockBytes);
      }
      current_.used = 0;
    }
    const std::size_t take = std::min(length, kBlockBytes - current_.used);
    std::memcpy(current_.bytes.get() + current_.used, data, take);
    current_.used += take;
    data += take;
    length -= take;
    // From an empty block, 2.5 MiB queues two blocks and leaves half a block in current_.
    if (current_.used == kBlockBytes) queueCurrent();
  }
}

void ThreadedMd5::queueCurrent() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queued_.push_back(std::move(current_));
  }
  current_ = Block();
  changed_.notify_all();
}

std::string ThreadedMd5::toHex() {
  if (finished_) return hex_;
  if (current_.bytes && current_.used > 0) queueCurrent();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  worker_.join();
  finished_ = true;
  hex_ = md5_.toHex();
  return hex_;
}

void ThreadedMd5::hashQueued() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return !queued_.empty() || ending_; });
    // Reached with an empty queue only once ending_ is set, so blocks still queued at the end are
    // hashed first.
    if (queued_.empty()) return;
    Block block = std::move(queued_.front());
    queued_.pop_front();
    lock.unlock();
    md5_.update(block.bytes.get(), block.used);
    lock.lock();
    spare_.push_back(std::move(block));
    changed_.notify_all();
  }
}
