// Runs one child through process_helper::run from a state a test program cannot safely put
// itself in, and writes what came back to PREFIX.status ("STARTED EXITCODE"), PREFIX.out and
// PREFIX.err.
//   process_runner_probe PREFIX CLOSED MODE
// CLOSED: the standard descriptors to close first, as digits ("02"), or "-" for none.
// MODE: "interleaved" (no input), "separate" (input "in\n", standard error apart), or
// "no-dev-null" (interleaved, in a mount namespace whose /dev is empty; exit 77 where no
// namespace can be made).
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

#include "install/process_helper.h"

namespace {

constexpr int kCannotHideDevices = 77;
constexpr const char kScript[] = "IFS= read -r line; echo \"out:$line\"; echo err >&2";

bool hideDevices() {
  return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("none", "/dev", "tmpfs", 0, nullptr) == 0;
}

bool writeFile(const std::string& path, const std::string& content) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  return close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string prefix = argv[1];
  const std::string mode = argv[3];
  if (mode == "no-dev-null" && !hideDevices()) return kCannotHideDevices;
  for (const char* c = argv[2]; *c; ++c) {
    if (*c >= '0' && *c <= '2') close(*c - '0');
  }

  process_helper::Options options;
  options.argv = {"/bin/sh", "-c", kScript};
  if (mode == "separate") {
    options.input = "in\n";
    options.separateError = true;
  }
  process_helper::Result result;
  const bool started = process_helper::run(options, result);

  const std::string status = std::to_string(started ? 1 : 0) + " " + std::to_string(result.exitCode);
  const bool written = writeFile(prefix + ".status", status) && writeFile(prefix + ".out", result.output) &&
                       writeFile(prefix + ".err", result.error);
  return written ? 0 : 1;
}
