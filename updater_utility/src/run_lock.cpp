/*
 * Lets one instance per run folder proceed by holding an exclusive flock on a file there. acquire
 * finds the folder, checks and locks the file and writes who holds it; refusal and holder then
 * work from the state it left. The lock lasts as long as the descriptor, so the RunLock object
 * must outlive the work it guards.
 */
#include "run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "private_dir.h"

namespace run_lock {
namespace {

constexpr const char* kLockName = "lumora.lock";
constexpr const char* kWindowWord = "window";
constexpr const char* kTerminalWord = "lumora-install";

std::string holderLine(Holder holder) {
  const char* word = holder == Holder::Window ? kWindowWord : kTerminalWord;
  return std::string(word) + " " + std::to_string(getpid()) + "\n";
}

}  // namespace

namespace detail {

std::string runFolderFrom(const char* runtimeDir, const std::string& sharedParent, std::string& error) {
  // Only an absolute path that passes the privacy check is used; otherwise user 1000 gets
  // "lumora-run-1000" under the shared parent.
  if (runtimeDir && runtimeDir[0] == '/' && private_dir::isPrivate(runtimeDir)) return runtimeDir;
  const std::string name = "lumora-run-" + std::to_string(getuid());
  return private_dir::claim(sharedParent, name, private_dir::Fallback::None, error);
}

}  // namespace detail

std::string runFolder(std::string& error) { return detail::runFolderFrom(std::getenv("XDG_RUNTIME_DIR"), "/tmp", error); }

RunLock::~RunLock() {
  if (fd_ >= 0) close(fd_);
}

RunLock::Result RunLock::acquire(const std::string& folder) {
  // A repeated call returns the first outcome; after Busy it does not try the lock again.
  if (fd_ >= 0) return held_ ? Result::Acquired : Result::Busy;
  folder_ = folder.empty() ? runFolder(error_) : folder;
  if (folder_.empty()) return Result::Unavailable;

  const std::string path = folder_ + "/" + kLockName;
  // Non-blocking, so that even a FIFO in its place cannot stall the start.
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  struct stat st {};
  // Checks the opened descriptor, not the path, so the file examined is the one that gets locked.
  if (fd_ < 0 || fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    error_ = path + (fd_ < 0 ? std::string(": ") + std::strerror(errno) : " is not this user's lock file");
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return Result::Unavailable;
  }
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    // The descriptor stays open on purpose: holder reads through it, and refusal recognises the
    // busy case by it.
    if (errno == EWOULDBLOCK) return Result::Busy;
    error_ = path + ": " + std::strerror(errno);
    close(fd_);
    fd_ = -1;
    return Result::Unavailable;
  }
  held_ = true;
  // Only the holder writes the file; a failed write just leaves the holder unnamed.
  const std::string line = holderLine(self_);
  // Emptied first, or a shorter line would leave the tail of a longer one behind.
  if (ftruncate(fd_, 0) == 0) {
    [[maybe_unused]] const ssize_t written = pwrite(fd_, line.data(), line.size(), 0);
  }
  return Result::Acquired;
}

std::string RunLock::refusal() const {
  if (fd_ >= 0 && !held_) return kBusyMessage;
  return "Lumora cannot start: no private run folder (" + error_ + ")";
}

Holder RunLock::holder() const {
  if (fd_ < 0) return Holder::Unknown;
  char buffer[64];
  const ssize_t got = pread(fd_, buffer, sizeof buffer - 1, 0);
  // An empty file is possible when the holder has locked it but not yet written its line.
  if (got <= 0) return Holder::Unknown;
  const std::string text(buffer, static_cast<std::size_t>(got));
  // "window 4321" gives "window"; without a space the whole text is compared.
  const std::string word = text.substr(0, text.find(' '));
  if (word == kWindowWord) return Holder::Window;
  if (word == kTerminalWord) return Holder::Terminal;
  return Holder::Unknown;
}

}  // namespace run_lock
