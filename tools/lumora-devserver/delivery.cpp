// How an answer leaves the server: as it is, or bent by a fault. Bodies are streamed in
// chunks from memory or straight from the file, so a 1 GiB package never sits in memory.
#include <fcntl.h>
#include <linux/sockios.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "server_impl.h"

namespace devserver {
namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::uint64_t kDefaultLongerBytes = 64 * 1024;
constexpr auto kStallLimit = std::chrono::minutes(10);

enum class Cut { None, Close, Reset, Stall, BadRecord };

// Writes, past the TLS layer, a record that claims to be application data but was sealed with
// no key the client has: its decryption fails as a corrupted or tampered stream would.
void sendForgedRecord(int fd) {
  if (fd < 0) return;
  unsigned char record[5 + 64] = {0x17, 0x03, 0x03, 0x00, 0x40};
  for (std::size_t i = 5; i < sizeof record; ++i) record[i] = static_cast<unsigned char>(i * 37);
  std::size_t sent = 0;
  while (sent < sizeof record) {
    const ssize_t n = ::send(fd, record + sent, sizeof record - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Sends RST instead of FIN. The bytes already written are given up to a second to be
// acknowledged first, so the client really receives the N bytes it was promised.
void resetConnection(int fd) {
  if (fd < 0) return;
  for (int i = 0; i < 100; ++i) {
    int unsent = 0;
    if (::ioctl(fd, SIOCOUTQ, &unsent) != 0 || unsent == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Disconnecting a TCP socket (connect with AF_UNSPEC) aborts it with a reset and leaves the
  // descriptor to its owner, who still closes it.
  sockaddr address{};
  address.sa_family = AF_UNSPEC;
  ::connect(fd, &address, sizeof address);
}

// The target as sent, minus a /fault/ prefix: percent-encoding and the query survive a hop.
std::string targetWithoutFault(const httplib::Request& req) {
  std::string rest = req.target;
  if (rest.compare(0, 7, "/fault/") == 0) {
    const auto slash = rest.find('/', 7);
    rest.erase(0, slash == std::string::npos ? rest.size() : slash);
  }
  return rest.empty() ? "/" : rest;
}

struct BodySource {
  std::string text;
  int fd = -1;
  std::uint64_t offset = 0;
  ~BodySource() {
    if (fd >= 0) ::close(fd);
  }
  // Reads up to `length` bytes at `at` (relative to the body). Returns -1 on failure.
  ssize_t read(std::uint64_t at, char* out, std::size_t length) const {
    if (fd < 0) {
      if (at >= text.size()) return 0;
      const std::size_t n = std::min<std::size_t>(length, text.size() - at);
      std::copy_n(text.data() + at, n, out);
      return static_cast<ssize_t>(n);
    }
    return ::pread(fd, out, length, static_cast<off_t>(offset + at));
  }
};

}  // namespace

void DevServer::Impl::deliver(const httplib::Request& req, httplib::Response& res, const Answer& answer,
                              const Fault& fault) {
  switch (fault.kind) {
    case FaultKind::Status: {
      res.status = fault.status;
      // A redirect status goes somewhere real: the same path without the fault.
      if (fault.status >= 300 && fault.status <= 308) res.set_header("Location", "/fault/none" + targetWithoutFault(req));
      const bool bodyless = fault.status == 204 || fault.status == 304;
      res.set_content(bodyless ? "" : "fault: status " + std::to_string(fault.status) + "\n", "text/plain");
      return;
    }
    case FaultKind::Redirect: {
      const std::string next =
          fault.redirects > 1 ? "/fault/redirect:" + std::to_string(fault.redirects - 1) : "/fault/none";
      res.status = 302;
      res.set_header("Location", next + targetWithoutFault(req));
      res.set_content("redirecting\n", "text/plain");
      return;
    }
    case FaultKind::Empty:
      res.status = 200;
      res.set_content("", answer.contentType);
      return;
    case FaultKind::NotJson:
      res.status = 200;
      res.set_content("<html><body>this is not JSON</body></html>\n", "application/json");
      return;
    case FaultKind::Html:
      res.status = 200;
      res.set_content(htmlErrorPage(), "text/html");
      return;
    case FaultKind::Challenge:
      res.status = 200;
      res.set_content(challengePage(fault.marker), "text/html");
      return;
    default:
      break;
  }

  auto source = std::make_shared<BodySource>();
  std::uint64_t total = answer.text.size();
  if (answer.filePath.empty()) {
    source->text = answer.text;
  } else {
    source->fd = ::open(answer.filePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (source->fd < 0) {
      res.status = 500;
      res.set_content("cannot open the file\n", "text/plain");
      return;
    }
    source->offset = answer.offset;
    total = answer.length;
  }

  Cut cut = Cut::None;
  std::uint64_t limit = total;
  if (fault.kind == FaultKind::Close || fault.kind == FaultKind::Reset || fault.kind == FaultKind::BadRecord) {
    cut = fault.kind == FaultKind::Close ? Cut::Close : fault.kind == FaultKind::Reset ? Cut::Reset : Cut::BadRecord;
    limit = fault.bytes < 0 ? total / 2 : std::min<std::uint64_t>(static_cast<std::uint64_t>(fault.bytes), total);
  } else if (fault.kind == FaultKind::Stall) {
    cut = Cut::Stall;
    limit = fault.bytes < 0 ? 0 : std::min<std::uint64_t>(static_cast<std::uint64_t>(fault.bytes), total);
  }
  const bool scramble = fault.kind == FaultKind::Wrong;
  // Bytes after the body: filler, for a client that must stop reading on its own.
  const std::uint64_t extra =
      fault.kind == FaultKind::Longer ? (fault.bytes < 0 ? kDefaultLongerBytes : static_cast<std::uint64_t>(fault.bytes))
                                      : 0;
  const auto readBody = [source, total](std::uint64_t offset, char* out, std::size_t length) -> ssize_t {
    if (offset < total) return source->read(offset, out, std::min<std::uint64_t>(length, total - offset));
    std::fill_n(out, length, 'x');
    return static_cast<ssize_t>(length);
  };

  res.status = answer.status;
  for (const auto& header : answer.headers) res.set_header(header.first, header.second);
  if (fault.kind == FaultKind::Chunked || fault.kind == FaultKind::Endless) {
    const bool endless = fault.kind == FaultKind::Endless;
    res.set_chunked_content_provider(answer.contentType, [readBody, total, endless](std::size_t offset,
                                                                                    httplib::DataSink& sink) {
      if (offset >= total && !endless) {
        sink.done();
        return true;
      }
      std::vector<char> buffer(offset >= total ? kChunk : std::min<std::uint64_t>(kChunk, total - offset));
      const ssize_t got = readBody(offset, buffer.data(), buffer.size());
      if (got <= 0) return false;
      return sink.write(buffer.data(), static_cast<std::size_t>(got));
    });
    return;
  }
  res.set_content_provider(
      static_cast<std::size_t>(total + extra), answer.contentType,
      [this, &req, readBody, cut, limit, scramble](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        if (cut != Cut::None && offset >= limit) {
          const int fd = req.ssl ? SSL_get_fd(req.ssl) : -1;
          if (cut == Cut::Reset) resetConnection(fd);
          if (cut == Cut::BadRecord) sendForgedRecord(fd);
          if (cut == Cut::Stall) waitWhileConnected(req, kStallLimit);
          return false;  // httplib then drops the connection without a TLS close_notify
        }
        std::size_t want = std::min(length, kChunk);
        if (cut != Cut::None) want = std::min<std::size_t>(want, static_cast<std::size_t>(limit - offset));
        std::vector<char> buffer(want);
        const ssize_t got = readBody(offset, buffer.data(), want);
        if (got <= 0) return false;
        if (scramble) {
          for (ssize_t i = 0; i < got; ++i) buffer[static_cast<std::size_t>(i)] ^= static_cast<char>(0xff);
        }
        return sink.write(buffer.data(), static_cast<std::size_t>(got));
      });
}

}  // namespace devserver
