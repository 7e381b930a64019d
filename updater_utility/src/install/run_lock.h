// One Lumora run at a time per user, across the window and lumora-install: an advisory lock
// (flock) on "lumora.lock" in the user's run folder, held for a run: lumora-install holds it for
// the life of its process, the window while it runs (and for its log's set-up at start). Take it
// before anything else writes a file of the run (the log is recreated at its set-up), so a
// second front end ends without touching the first run's files. Blocking file-system calls
// on the calling thread, none of which waits for the lock.
#pragma once

#include <string>

namespace run_lock {

// The text a front end shows when another run holds the lock.
inline constexpr const char* kBusyMessage = "Another Lumora installation is running.";

// Which front end holds the lock; it is written into the lock file so that a later window can
// tell a window it may bring to the front from lumora-install.
enum class Holder { Unknown, Window, Terminal };

// The user's run folder, for the lock and the window's socket, in a place where no other user
// can make a name first: $XDG_RUNTIME_DIR when it is a private directory of this user
// (private_dir.h); else, for root, /run/lumora (only root may make names in /run); else
// ".cache/lumora" in the home the password database names, made private (never $HOME, which
// need not be this user's). Only a user with none of these falls back to "lumora-run-<uid>" in
// /tmp, and when another user took that name first, to a fresh folder beside it: the run goes
// on, though a later run will not find that folder. Empty (reason in `error`) only when not
// even a fresh folder can be made.
std::string runFolder(std::string& error);

class RunLock {
 public:
  enum class Result { Acquired, Busy, Unavailable };

  explicit RunLock(Holder self) : self_(self) {}
  ~RunLock();  // releases the lock (closing the descriptor does)
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  // Never waits. Acquired: this process runs, and the lock file names it. Busy: another process
  // holds the lock; nothing was written; a later call asks again. Unavailable: no run folder or lock file (see error()).
  // `folder` overrides runFolder() (tests).
  Result acquire(const std::string& folder = {});
  // Lets the lock go (another process may take it at once); acquire may be called again.
  void release();
  bool held() const { return held_; }

  // After Busy: the holder as the lock file names it; Unknown while the holder has not written
  // it yet. Reads the file again on every call.
  Holder holder() const;
  const std::string& error() const { return error_; }
  // The one line a front end shows after Busy or Unavailable.
  std::string refusal() const;
  const std::string& folder() const { return folder_; }

 private:
  Holder self_;
  int fd_ = -1;
  bool held_ = false;
  std::string folder_;
  std::string error_;
};

namespace detail {
// The places runFolder chooses from, in its order.
struct Places {
  const char* runtimeDir = nullptr;  // $XDG_RUNTIME_DIR; null when unset
  std::string systemRunParent;       // "/run" for root, empty for other users
  std::string home;                  // this user's home in the password database; may be empty
  std::string sharedParent;          // "/tmp"
};
// runFolder's choice with its inputs given.
std::string runFolderFrom(const Places& places, std::string& error);
}  // namespace detail

}  // namespace run_lock
