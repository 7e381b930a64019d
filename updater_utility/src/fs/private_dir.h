// private_dir: folders that are this user's alone, for the files other local users must not
// read or redirect (the run lock, the window's socket, the log). Blocking file-system calls on
// the calling thread; nothing here logs (the log itself depends on it) and nothing follows a
// symbolic link at the folder's own name.
//
// "Private" means: a real directory (not a link), owned by this process's effective user, with
// no access at all for the group and others (mode & 077 == 0).
#pragma once

#include <string>

namespace private_dir {

// What to do when the wanted name in a shared directory is taken by something that is not
// private (a link, a file, another user's folder, a folder others may enter). That entry is
// never changed, entered or removed.
enum class Fallback {
  // Fail: for folders that a later process must find again under the same name.
  None,
  // Make a fresh folder "NAME.XXXXXX" next to it with mkdtemp (mode 0700).
  FreshFolder,
};

// True when `path` is private as defined above.
bool isPrivate(const std::string& path);

// For a folder inside a directory that others may write (/tmp): `parent`/`name`, made now with
// mode 0700 or already private; otherwise as `fallback` says. Returns the folder's path, or an
// empty string with the reason in `error`.
std::string claim(const std::string& parent, const std::string& name, Fallback fallback, std::string& error);

// For a folder in this user's own tree (under the home): creates `path` with mode 0700 (missing
// parents with the usual modes); an existing directory owned by this user is tightened to 0700.
// A link or a folder owned by someone else is refused (false, reason in `error`).
bool makeOwn(const std::string& path, std::string& error);

}  // namespace private_dir
