/*
 * Prepares the process a fuzz target runs in by changing state the whole process shares: the
 * environment and the mount namespace. The set-up calls therefore belong at the start of a
 * program, before inputs arrive. privateTmp has to read the arguments while the old /tmp is still
 * visible, since the folders they name are carried over into the new one. listDirectory gives one
 * sorted string, so two snapshots of a folder can be compared with ==.
 */
#include "fuzz_support.h"

#include <sched.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "log/logger.h"

namespace fuzz_support {

void silenceLog() {
  char dir[] = "/tmp/lumora-fuzz-log.XXXXXX";
  if (!mkdtemp(dir)) return;
  const char* previous = std::getenv("XDG_DATA_HOME");
  // Copied, since a later setenv may invalidate the pointer getenv returned. After that, previous
  // only tells set from unset, so a variable that was set but empty is restored as empty.
  const std::string saved = previous ? previous : "";
  setenv("XDG_DATA_HOME", dir, 1);
  velto_log::init_logger("Lumora", "downloader.log", velto_log::StorageMode::Encrypted);
  velto_log::close_logger();
  if (previous) {
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
  } else {
    unsetenv("XDG_DATA_HOME");
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

namespace {

// The top folders of /tmp that the arguments lead into: "-flag=PATH", "-flag=PREFIX" or PATH.
std::vector<std::string> tmpFoldersInArguments(int argc, char** argv) {
  std::vector<std::string> folders;
  for (int i = 1; i < argc; ++i) {
    std::string text = argv[i];
    if (text.rfind('-', 0) == 0) {
      const auto equals = text.find('=');
      if (equals == std::string::npos) continue;
      text = text.substr(equals + 1);
    }
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::weakly_canonical(text, ec);
    if (ec) continue;
    // For -artifact_prefix=/tmp/out/crash- the parts are /, tmp, out and crash-, so the folder
    // kept is /tmp/out. A path outside /tmp, or /tmp itself, adds nothing.
    auto part = absolute.begin();
    if (part == absolute.end() || *part != "/" || ++part == absolute.end() || *part != "tmp") continue;
    if (++part == absolute.end()) continue;
    const std::string top = "/tmp/" + part->string();
    if (std::filesystem::is_directory(top, ec) &&
        std::find(folders.begin(), folders.end(), top) == folders.end()) {
      folders.push_back(top);
    }
  }
  return folders;
}

}  // namespace

bool privateTmp(int argc, char** argv) {
  const std::vector<std::string> keep = tmpFoldersInArguments(argc, argv);
  if (unshare(CLONE_NEWNS) != 0) return false;
  // Mounts made here must not travel back into the parent namespace.
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  std::vector<int> held;
  // The tmpfs hides the old folders by path, so descriptors opened before that mount are the
  // sources of the bind mounts below.
  for (const auto& folder : keep) held.push_back(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (mount("lumora-fuzz", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=256m") != 0) return false;
  for (std::size_t i = 0; i < keep.size(); ++i) {
    if (held[i] < 0) continue;
    const std::string source = "/proc/self/fd/" + std::to_string(held[i]);
    if (mkdir(keep[i].c_str(), 0700) != 0 || mount(source.c_str(), keep[i].c_str(), nullptr, MS_BIND, nullptr) != 0) {
      umount2("/tmp", MNT_DETACH);  // back to the shared /tmp, where the arguments lead
      return false;
    }
    close(held[i]);
  }
  unsetenv("TMP");
  unsetenv("TEMP");
  unsetenv("TEMPDIR");
  setenv("TMPDIR", "/tmp", 1);
  return true;
}

std::string listDirectory(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& name : names) out += name + "\n";
  return out;
}

}  // namespace fuzz_support
