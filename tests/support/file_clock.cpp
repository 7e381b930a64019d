/*
 * Stamps a scratch file over and over until its change time is strictly later than that of the
 * given file, or a time bound runs out.
 */
#include "support/file_clock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

namespace test_support {

namespace {

bool later(const timespec& a, const timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

}  // namespace

bool fileClockPassed(const std::string& path) {
  struct stat file {};
  if (stat(path.c_str(), &file) != 0) return false;
  const std::string probe = path + ".clock";
  const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  struct stat now {};
  bool passed = false;
  while (!passed && std::chrono::steady_clock::now() < bound) {
    // Null times make futimens stamp the present, which moves the change time too; a stamp equal
    // down to the nanosecond loops again.
    passed = futimens(fd, nullptr) == 0 && fstat(fd, &now) == 0 && later(now.st_ctim, file.st_ctim);
  }
  close(fd);
  unlink(probe.c_str());
  return passed;
}

}  // namespace test_support
