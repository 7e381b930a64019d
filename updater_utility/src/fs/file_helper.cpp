/*
 * Finds the per-user data directory and, separately, names or deletes the update info file in a
 * directory the caller passes in. Deletion builds its path through the same function that names
 * the file, so an empty directory is refused and logged in one place and comes back as false.
 */
#include "fs/file_helper.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "fs/path_helper.h"
#include "log/logger.h"

namespace file_helper {
namespace {

std::string homeDirectory() {
  if (const char* home = std::getenv("HOME")) return home;
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::string buffer(16384, '\0');
  // A zero return alone does not mean a match, because getpwuid_r also returns 0 with `found` null
  // when the uid has no entry. pw_dir points into `buffer`, so the result must be copied into a
  // string before returning.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  return {};
}

}  // namespace

std::string getAppdataDir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A variable that is set but empty counts as unset.
  if (xdg && *xdg) return xdg;
  const char* home = std::getenv("HOME");
  if (home) return std::string(home) + "/.local/share";
  const std::string fromPasswd = homeDirectory();
  if (fromPasswd.empty()) return {};
  return fromPasswd + "/.local/share";
}

std::string getUpdateInfoFilePath(const std::string& dir) {
  if (dir.empty()) {
    VLOG_ERROR("getUpdateInfoFilePath failed: local_app_data_dir is empty");
    return {};
  }
  return path_helper::joinPath(dir, "updateinfo.json");
}

bool deleteUpdateInfoFile(const std::string& dir) {
  namespace fs = std::filesystem;
  const std::string path = getUpdateInfoFilePath(dir);
  if (path.empty()) return false;
  std::error_code ec;
  const auto status = fs::symlink_status(path_helper::pathFromUtf8(path), ec);
  // symlink_status may report a missing file through `ec` too, so that one error passes on to the
  // existence test below.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    VLOG_ERROR("Failed to check updateinfo.json existence: %s, error=%s", path.c_str(), ec.message().c_str());
    return false;
  }
  if (!fs::exists(status)) return true;
  if (fs::remove(path_helper::pathFromUtf8(path), ec) || !ec || ec == std::errc::no_such_file_or_directory) {
    return true;
  }
  VLOG_ERROR("Failed to delete updateinfo.json: %s, error=%s", path.c_str(), ec.message().c_str());
  return false;
}

}  // namespace file_helper
