// ThreadedMd5: an MD5 of a stream, computed on a thread of its own. The thread that feeds it
// only copies each piece into one of a few 1 MiB blocks, so a transfer that is limited by its
// own CPU keeps receiving while the digest is worked out beside it. Memory stays bounded: a
// feeder that gets ahead of the hashing waits for a free block.
//
// Used by one feeding thread; the digest is computed in the order the bytes were given.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "verify/md5.h"

class ThreadedMd5 {
 public:
  // `start` holds what was hashed before, for example the kept part of a resumed file.
  explicit ThreadedMd5(MD5 start = MD5());
  ~ThreadedMd5();
  ThreadedMd5(const ThreadedMd5&) = delete;
  ThreadedMd5& operator=(const ThreadedMd5&) = delete;

  void update(const char* data, std::size_t length);
  // Waits until everything given is hashed; 32 lower-case hexadecimal digits. Later updates
  // are ignored.
  std::string toHex();

 private:
  struct Block {
    std::unique_ptr<char[]> bytes;
    std::size_t used = 0;
  };

  void hashQueued();
  void queueCurrent();

  MD5 md5_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Block> queued_;   // full blocks, oldest first
  std::vector<Block> spare_;   // hashed blocks, ready for reuse
  std::size_t blocks_ = 0;     // allocated so far
  Block current_;              // being filled by the feeder; only the feeder touches it
  bool ending_ = false;
  bool finished_ = false;
  std::string hex_;
  std::thread worker_;
};
