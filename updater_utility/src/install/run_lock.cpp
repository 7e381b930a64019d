#include "install/run_lock.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fs/private_dir.h"

namespace run_lock {
namespace {

constexpr const char* kLockName = "lumora.lock";
constexpr const char* kWindowWord = "window";
constexpr const char* kTerminalWord = "lumora-install";

std::string holderLine(Holder holder) {
  const char* word = holder == Holder::Window ? kWindowWord : kTerminalWord;
  return std::string(word) + " " + std::to_string(getpid()) + "\n";
}

// The home the password database gives this user; empty when it names none.
std::string passwordDatabaseHome() {
  std::vector<char> buffer(16384);
  passwd entry {};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
  return found->pw_dir ? found->pw_dir : "";
}

// A home only this user can change names in; in any other, someone else could put a link or a
// folder of theirs in the run folder's way, or move it.
bool isOwnHome(const std::string& home) {
  struct stat st {};
  return home[0] == '/' && lstat(home.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 022) == 0;
}

void addReason(std::string& error, const std::string& reason) {
  if (!reason.empty()) error += (error.empty() ? "" : "; ") + reason;
}

}  // namespace

namespace detail {

std::string runFolderFrom(const Places& places, std::string& error) {
  error.clear();
  const char* runtime = places.runtimeDir;
  if (runtime && runtime[0] == '/' && private_dir::isPrivate(runtime)) return runtime;
  std::string reason;
  if (!places.systemRunParent.empty()) {
    const std::string folder = private_dir::claim(places.systemRunParent, "lumora", private_dir::Fallback::None, reason);
    if (!folder.empty()) return folder;
    addReason(error, reason);
  }
  if (!places.home.empty() && isOwnHome(places.home)) {
    const std::string folder = places.home + "/.cache/lumora";
    reason.clear();
    if (private_dir::makeOwn(folder, reason)) return folder;
    addReason(error, reason);
  }
  // Only here could another user have taken the name first; a fresh folder keeps the run going.
  const std::string name = "lumora-run-" + std::to_string(getuid());
  reason.clear();
  const std::string folder = private_dir::claim(places.sharedParent, name, private_dir::Fallback::FreshFolder, reason);
  addReason(error, reason);
  return folder;
}

}  // namespace detail

std::string runFolder(std::string& error) {
  detail::Places places;
  places.runtimeDir = std::getenv("XDG_RUNTIME_DIR");
  if (geteuid() == 0) places.systemRunParent = "/run";
  places.home = passwordDatabaseHome();
  places.sharedParent = "/tmp";
  return detail::runFolderFrom(places, error);
}

RunLock::~RunLock() {
  if (fd_ >= 0) close(fd_);
}

RunLock::Result RunLock::acquire(const std::string& folder) {
  if (held_) return Result::Acquired;
  release();  // after Busy: ask again
  folder_ = folder.empty() ? runFolder(error_) : folder;
  if (folder_.empty()) return Result::Unavailable;

  const std::string path = folder_ + "/" + kLockName;
  // Non-blocking, so that even a FIFO in its place cannot stall the start.
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  struct stat st {};
  if (fd_ < 0 || fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    error_ = path + (fd_ < 0 ? std::string(": ") + std::strerror(errno) : " is not this user's lock file");
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return Result::Unavailable;
  }
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Result::Busy;
    error_ = path + ": " + std::strerror(errno);
    close(fd_);
    fd_ = -1;
    return Result::Unavailable;
  }
  held_ = true;
  // Only the holder writes the file; a failed write just leaves the holder unnamed.
  const std::string line = holderLine(self_);
  if (ftruncate(fd_, 0) == 0) {
    [[maybe_unused]] const ssize_t written = pwrite(fd_, line.data(), line.size(), 0);
  }
  return Result::Acquired;
}

void RunLock::release() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  held_ = false;
}

std::string RunLock::refusal() const {
  if (fd_ >= 0 && !held_) return kBusyMessage;
  return "Lumora cannot start: no private run folder (" + error_ + ")";
}

Holder RunLock::holder() const {
  if (fd_ < 0) return Holder::Unknown;
  char buffer[64];
  const ssize_t got = pread(fd_, buffer, sizeof buffer - 1, 0);
  if (got <= 0) return Holder::Unknown;
  const std::string text(buffer, static_cast<std::size_t>(got));
  const std::string word = text.substr(0, text.find(' '));
  if (word == kWindowWord) return Holder::Window;
  if (word == kTerminalWord) return Holder::Terminal;
  return Holder::Unknown;
}

}  // namespace run_lock
