/*
 * Runs the shell check of a package as a child process with a private folder for its files. run
 * creates the folder, writes the anchors there, starts /bin/sh with the embedded text, and removes
 * the folder whether or not the shell started.
 */
#include "verify/package_check.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <system_error>
#include <vector>

#include "fs/file_helper.h"
#include "install/process_helper.h"

#include "shell_programs.h"

namespace package_check {

namespace {

// write may accept only part of the data, so the loop resumes after the bytes already taken; empty
// data succeeds without a write.
bool writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t wrote = write(fd, data.data() + done, data.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

// A new folder only this user can enter, holding the anchors and the routine's scratch
// folder; empty when it cannot be made.
std::string makePrivateFolder() {
  std::string dir = file_helper::getTempDir(file_helper::TempDirectoryPolicy::PreferSystem);
  if (dir.empty()) dir = "/tmp";
  std::string path = dir + "/lumora-check-XXXXXX";
  if (mkdtemp(path.data()) == nullptr) return {};
  return path;
}

bool writeAnchors(const std::string& path, const std::string& pem) {
  // O_EXCL and O_NOFOLLOW make this fail if anything, even a link, already has the name.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = writeAll(fd, pem);
  // close comes first so that it also runs after a failed write, and its own error counts as
  // failure.
  return close(fd) == 0 && written;
}

}  // namespace

const std::string& text() {
  static const std::string value(shell_programs::kPackageCheck);
  return value;
}

bool run(const std::string& anchorsPem, const std::string& packagePath, std::string& output, int& exitCode,
         const std::string& signatureMemberPath) {
  output.clear();
  exitCode = -1;
  const std::string folder = makePrivateFolder();
  if (folder.empty()) return false;
  const std::string anchors = folder + "/anchors.pem";
  bool ran = false;
  if (writeAnchors(anchors, anchorsPem)) {
    // The shell takes "--" as $0, so folder is $1, anchors $2, packagePath $3 and the optional
    // signature member $4.
    std::vector<std::string> arguments = {"-c", text(), "--", folder, anchors, packagePath};
    if (!signatureMemberPath.empty()) arguments.push_back(signatureMemberPath);
    ran = process_helper::ExecuteProcessWithOutput("/bin/sh", arguments, output, exitCode);
  }
  // The routine leaves nothing in it unless it was killed; either way all of it goes.
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return ran;
}

}  // namespace package_check
