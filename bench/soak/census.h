// What a run could leave behind in this process: descriptors, threads, child processes,
// files in the scratch folders, and resident memory.
#pragma once

#include <string>
#include <vector>

namespace soak {

struct Census {
  int fds = 0;
  int threads = 0;
  int children = 0;
  std::vector<std::string> files;  // "<folder>/<name>" in every watched folder
  long rssKib = 0;

  // Nothing more than `base` holds: no extra descriptor, thread or child, no new file.
  // Fewer is fine: pools may let idle threads go. Memory is reported as a trend instead.
  bool holdsNoMoreThan(const Census& base) const;
};

Census takeCensus(const std::vector<std::string>& watchedFolders);

// The differences of `now` against `base`, one line each ("fd 23 -> socket:[123]", ...).
std::vector<std::string> describeDifferences(const Census& base, const Census& now);

// Makes /tmp and /root private tmpfs mounts of this process (a mount namespace of its own),
// so that leftovers there can be counted exactly while other programs use the machine.
// Call before any thread starts. False with a reason when the system refuses.
bool privateScratchMounts(std::string& error);

}  // namespace soak
