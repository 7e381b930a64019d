#include "fs/private_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace private_dir {
namespace {

std::string join(const std::string& parent, const std::string& name) {
  if (parent.empty() || parent.back() == '/') return parent + name;
  return parent + "/" + name;
}

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Why the entry at `path` cannot be this user's folder, or empty when it can. With
// `othersAllowed` the mode is not looked at (the caller tightens it).
std::string problemOf(const std::string& path, const struct stat& st, bool othersAllowed) {
  if (S_ISLNK(st.st_mode)) return path + " is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return path + " is not a folder";
  if (st.st_uid != geteuid()) return path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  if (!othersAllowed && (st.st_mode & 077) != 0) return path + " is open to others (mode " + octal(st.st_mode) + ")";
  return {};
}

bool inspect(const std::string& path, bool othersAllowed, struct stat& st, std::string& error) {
  if (lstat(path.c_str(), &st) != 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  error = problemOf(path, st, othersAllowed);
  return error.empty();
}

// Sets mode 0700 on the folder that `seen` describes, through a descriptor opened without
// following a link, so a swap after the lstat cannot redirect the change.
bool setOwnerOnly(const std::string& path, const struct stat& seen, std::string& error) {
  if ((seen.st_mode & 07777) == 0700) return true;
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat now {};
  bool ok = fstat(fd, &now) == 0 && now.st_dev == seen.st_dev && now.st_ino == seen.st_ino;
  if (!ok) error = path + " changed while it was being checked";
  if (ok && fchmod(fd, 0700) != 0) {
    error = path + ": " + std::strerror(errno);
    ok = false;
  }
  close(fd);
  return ok;
}

// mkdir with mode 0700; true when this call made it. The umask may take owner bits away, so a
// folder made here is set to 0700 afterwards.
bool makeFolder(const std::string& path, bool& made, std::string& error) {
  made = mkdir(path.c_str(), 0700) == 0;
  if (made || errno == EEXIST) return true;
  error = path + ": " + std::strerror(errno);
  return false;
}

}  // namespace

bool isPrivate(const std::string& path) {
  struct stat st {};
  std::string ignored;
  return inspect(path, false, st, ignored);
}

std::string claim(const std::string& parent, const std::string& name, Fallback fallback, std::string& error) {
  const std::string path = join(parent, name);
  bool made = false;
  if (!makeFolder(path, made, error)) return {};
  struct stat st {};
  if (inspect(path, made, st, error)) {
    if (!made || setOwnerOnly(path, st, error)) return path;
    return {};
  }
  if (fallback == Fallback::None) return {};

  std::string fresh = path + ".XXXXXX";
  if (!mkdtemp(fresh.data())) {
    error += "; no fresh folder either: " + std::string(std::strerror(errno));
    return {};
  }
  std::string freshError;
  if (!inspect(fresh, true, st, freshError) || !setOwnerOnly(fresh, st, freshError)) {
    error += "; " + freshError;
    return {};
  }
  return fresh;
}

bool makeOwn(const std::string& path, std::string& error) {
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  bool made = false;
  if (!makeFolder(path, made, error)) return false;
  struct stat st {};
  return inspect(path, true, st, error) && setOwnerOnly(path, st, error);
}

}  // namespace private_dir
