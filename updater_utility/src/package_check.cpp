/*
 * Runs a fixed shell script over a package, with the trust anchors passed in a temporary file that
 * is removed after the run. The return value is the process helper's; the exit code and output are
 * handed back separately.
 */
#include "package_check.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <vector>

#include "process_helper.h"
#include "utils/file_helper.h"

#include "shell_programs.h"

namespace package_check {

namespace {

// write() may take only a part: if 4096 of 5000 bytes go out, the next round sends the remaining
// 904.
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

// The anchors in a file only this user can read; empty when it cannot be made.
std::string writeAnchors(const std::string& pem) {
  std::string dir = file_helper::getTempDir(file_helper::TempDirectoryPolicy::PreferSystem);
  if (dir.empty()) dir = "/tmp";
  std::string path = dir + "/lumora-anchors-XXXXXX";
  // mkostemp puts the real name into path, which the later unlink and the caller need.
  const int fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return {};
  const bool written = writeAll(fd, pem);
  // Closing comes first in the test so the descriptor is released even after a failed write.
  if (close(fd) != 0 || !written) {
    unlink(path.c_str());
    return {};
  }
  return path;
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
  const std::string anchors = writeAnchors(anchorsPem);
  if (anchors.empty()) return false;
  // After -c and the script, "--" fills $0, so the anchors are $1, the package $2 and the
  // signature member, if given, $3.
  std::vector<std::string> arguments = {"-c", text(), "--", anchors, packagePath};
  if (!signatureMemberPath.empty()) arguments.push_back(signatureMemberPath);
  const bool ran = process_helper::ExecuteProcessWithOutput("/bin/sh", arguments, output, exitCode);
  unlink(anchors.c_str());
  return ran;
}

}  // namespace package_check
