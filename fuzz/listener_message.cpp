// The authorization listener reads whatever a local process sends to its loopback port.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "install/macos_safe_process.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  if (write(fds[0], data, size) != static_cast<ssize_t>(size)) {
    close(fds[0]);
    close(fds[1]);
    return 0;
  }
  shutdown(fds[0], SHUT_WR);
  const std::string message = macos_safe_process::detail::readAuthorizationMessage(fds[1]);
  close(fds[0]);
  close(fds[1]);
  // Bounded: it stops reading once more than 127 bytes are held.
  if (message.size() > 127 + 64) std::abort();
  if (!message.empty() && (message.back() == '\n' || message.back() == '\r')) std::abort();
  return 0;
}
