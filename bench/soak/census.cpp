/*
 * Counts what the process holds, from /proc and the watched folders, so that two moments can be
 * compared. takeCensus fills a snapshot; holdsNoMoreThan then looks only for growth, while
 * describeDifferences puts changes in both directions into words. Both search the file lists by
 * bisection, so the lists must stay sorted as takeCensus leaves them. privateScratchMounts is a
 * separate step for before the first snapshot: it keeps other programs' files out of /tmp and
 * /root as seen here.
 */
#include "census.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

namespace fs = std::filesystem;

namespace soak {
namespace {

// With the error_code overloads a folder that is missing or unreadable counts as 0 instead of
// throwing, and an error midway ends the count where it stands.
int countEntries(const char* dir) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

// Children: processes whose parent is this one (the fourth field of /proc/PID/stat).
int countChildren() {
  const std::string self = std::to_string(getpid());
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename();
    // Only all-digit names are processes; entries such as "self" or "meminfo" are skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // The command name stands in parentheses and may itself hold spaces or ')', so parsing starts
    // after the last one: "42 (a) b) S 7 ..." gives state S and parent 7. A process that ended
    // since the listing leaves an empty line and is skipped below.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) == 2 && std::to_string(parent) == self) ++n;
  }
  return n;
}

long residentKib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // atol skips the blanks after the label and stops before the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Includes the descriptor that this listing itself opens, which takeCensus subtracts from its
// count.
std::set<std::string> fdTargets() {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code link;
    out.insert(it->path().filename().string() + " -> " + fs::read_symlink(it->path(), link).string());
  }
  return out;
}

std::vector<std::string> threadNames() {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/task", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::ifstream in(it->path() / "comm");
    std::string name;
    std::getline(in, name);
    out.push_back(it->path().filename().string() + " " + name);
  }
  return out;
}

}  // namespace

// The lists must be sorted: a caller that adds an allowed file to `base` has to sort it again
// before calling this.
bool Census::holdsNoMoreThan(const Census& base) const {
  if (fds > base.fds || threads > base.threads || children > base.children) return false;
  for (const auto& file : files) {
    if (!std::binary_search(base.files.begin(), base.files.end(), file)) return false;
  }
  return true;
}

Census takeCensus(const std::vector<std::string>& watchedFolders) {
  Census census;
  // If the listing shows 12 entries, 11 were open before it.
  census.fds = countEntries("/proc/self/fd") - 1;  // the directory listing's own descriptor
  census.threads = countEntries("/proc/self/task");
  census.children = countChildren();
  for (const auto& folder : watchedFolders) {
    std::error_code ec;
    // Not recursive: a subfolder counts as one entry, whatever it holds.
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      census.files.push_back(folder + "/" + it->path().filename().string());
    }
  }
  std::sort(census.files.begin(), census.files.end());
  census.rssKib = residentKib();
  return census;
}

// A census keeps only the numbers of descriptors and threads, so their names are read from /proc
// at this moment. They are full lists, not just the additions, and may already differ from the
// counts in `now`.
std::vector<std::string> describeDifferences(const Census& base, const Census& now) {
  std::vector<std::string> out;
  if (now.fds != base.fds) {
    out.push_back("descriptors " + std::to_string(base.fds) + " -> " + std::to_string(now.fds));
    for (const auto& fd : fdTargets()) out.push_back("  fd " + fd);
  }
  if (now.threads != base.threads) {
    out.push_back("threads " + std::to_string(base.threads) + " -> " + std::to_string(now.threads));
    for (const auto& name : threadNames()) out.push_back("  thread " + name);
  }
  if (now.children != base.children) {
    out.push_back("child processes " + std::to_string(base.children) + " -> " + std::to_string(now.children));
  }
  for (const auto& file : now.files) {
    if (!std::binary_search(base.files.begin(), base.files.end(), file)) out.push_back("left behind: " + file);
  }
  for (const auto& file : base.files) {
    if (!std::binary_search(now.files.begin(), now.files.end(), file)) out.push_back("gone: " + file);
  }
  return out;
}

bool privateScratchMounts(std::string& error) {
  // unshare moves only the calling thread; threads started later inherit its namespace, but those
  // already running would keep the old mounts.
  if (unshare(CLONE_NEWNS) != 0) {
    error = std::string("unshare: ") + std::strerror(errno);
    return false;
  }
  // Nothing mounted here may reach the machine's own namespace.
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    error = std::string("making / private: ") + std::strerror(errno);
    return false;
  }
  for (const char* dir : {"/tmp", "/root"}) {
    // 1777 is the usual /tmp mode, writable by everyone with the sticky bit; /root stays closed to
    // others.
    const char* mode = std::strcmp(dir, "/tmp") == 0 ? "mode=1777" : "mode=0700";
    if (mount("lumora-soak", dir, "tmpfs", MS_NOSUID | MS_NODEV, mode) != 0) {
      error = std::string("tmpfs on ") + dir + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

}  // namespace soak
