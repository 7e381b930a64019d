// How an answer leaves the server: as it is, or bent by a fault. Bodies are streamed in
// chunks from memory or straight from the file, so a 1 GiB package never sits in memory.
#include <fcntl.h>
#include <linux/sockios.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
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

// The route's body, from memory or from its file, with 'x' filler past its end for the faults
// that send more than the body.
struct BodySource {
  std::string text;
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;  // the body's length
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
  // As read(), but from the end of the body on every byte asked for is filler.
  ssize_t readOrFill(std::uint64_t at, char* out, std::size_t length) const {
    if (at < size) return read(at, out, std::min<std::uint64_t>(length, size - at));
    std::fill_n(out, length, 'x');
    return static_cast<ssize_t>(length);
  }
};

// Null when the answer's file cannot be opened.
std::shared_ptr<const BodySource> openBody(const Answer& answer) {
  auto source = std::make_shared<BodySource>();
  if (answer.filePath.empty()) {
    source->text = answer.text;
    source->size = answer.text.size();
    return source;
  }
  source->fd = ::open(answer.filePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (source->fd < 0) return nullptr;
  source->offset = answer.offset;
  source->size = answer.length;
  return source;
}

// --- The page faults: an answer of their own in place of the route's.

void statusPage(const httplib::Request& req, httplib::Response& res, int status) {
  res.status = status;
  // A redirect status goes somewhere real: the same path without the fault.
  if (status >= 300 && status <= 308) res.set_header("Location", "/fault/none" + targetWithoutFault(req));
  const bool bodyless = status == 204 || status == 304;
  res.set_content(bodyless ? "" : "fault: status " + std::to_string(status) + "\n", "text/plain");
}

void redirectHop(const httplib::Request& req, httplib::Response& res, int redirects) {
  const std::string next = redirects > 1 ? "/fault/redirect:" + std::to_string(redirects - 1) : "/fault/none";
  res.status = 302;
  res.set_header("Location", next + targetWithoutFault(req));
  res.set_content("redirecting\n", "text/plain");
}

void okPage(httplib::Response& res, const std::string& body, const std::string& contentType) {
  res.status = 200;
  res.set_content(body, contentType);
}

// False for the faults that leave the answer to the route and bend only its body.
bool answerInstead(const httplib::Request& req, httplib::Response& res, const Answer& answer, const Fault& fault) {
  switch (fault.kind) {
    case FaultKind::Status:
      statusPage(req, res, fault.status);
      return true;
    case FaultKind::Redirect:
      redirectHop(req, res, fault.redirects);
      return true;
    case FaultKind::Empty:
      okPage(res, "", answer.contentType);
      return true;
    case FaultKind::NotJson:
      okPage(res, "<html><body>this is not JSON</body></html>\n", "application/json");
      return true;
    case FaultKind::Html:
      okPage(res, htmlErrorPage(), "text/html");
      return true;
    case FaultKind::Challenge:
      okPage(res, challengePage(fault.marker), "text/html");
      return true;
    default:
      return false;
  }
}

// --- The body faults: the route's answer, bent as it streams.

// How the body streams when it has a Content-Length: cut after `limit` bytes, every byte
// flipped, or `extra` filler bytes after it.
struct BodyShape {
  Cut cut = Cut::None;
  std::uint64_t limit = 0;
  bool scramble = false;
  std::uint64_t extra = 0;
};

Cut cutFor(FaultKind kind) {
  switch (kind) {
    case FaultKind::Close:
      return Cut::Close;
    case FaultKind::Reset:
      return Cut::Reset;
    case FaultKind::BadRecord:
      return Cut::BadRecord;
    case FaultKind::Stall:
      return Cut::Stall;
    default:
      return Cut::None;
  }
}

BodyShape shapeFor(const Fault& fault, std::uint64_t total) {
  BodyShape shape;
  shape.cut = cutFor(fault.kind);
  shape.limit = total;
  if (shape.cut != Cut::None) {
    // A stall by default holds back the whole body; the other cuts send half of it.
    const std::uint64_t byDefault = shape.cut == Cut::Stall ? 0 : total / 2;
    shape.limit = fault.bytes < 0 ? byDefault : std::min<std::uint64_t>(static_cast<std::uint64_t>(fault.bytes), total);
  }
  shape.scramble = fault.kind == FaultKind::Wrong;
  // Bytes after the body: filler, for a client that must stop reading on its own.
  if (fault.kind == FaultKind::Longer) {
    shape.extra = fault.bytes < 0 ? kDefaultLongerBytes : static_cast<std::uint64_t>(fault.bytes);
  }
  return shape;
}

// What ends the connection once a cut's bytes are out; a plain close needs nothing more.
void endAtCut(Cut cut, const httplib::Request& req, const std::function<void()>& stall) {
  const int fd = req.ssl ? SSL_get_fd(req.ssl) : -1;
  if (cut == Cut::Reset) resetConnection(fd);
  if (cut == Cut::BadRecord) sendForgedRecord(fd);
  if (cut == Cut::Stall) stall();
}

// `stall` holds the connection open until the client leaves or the server stops.
void setSizedBody(httplib::Response& res, const httplib::Request& req, const std::string& contentType,
                  std::shared_ptr<const BodySource> source, const BodyShape& shape, std::function<void()> stall) {
  res.set_content_provider(
      static_cast<std::size_t>(source->size + shape.extra), contentType,
      [&req, source, shape, stall](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        if (shape.cut != Cut::None && offset >= shape.limit) {
          endAtCut(shape.cut, req, stall);
          return false;  // httplib then drops the connection without a TLS close_notify
        }
        std::size_t want = std::min(length, kChunk);
        if (shape.cut != Cut::None) want = std::min<std::size_t>(want, static_cast<std::size_t>(shape.limit - offset));
        std::vector<char> buffer(want);
        const ssize_t got = source->readOrFill(offset, buffer.data(), want);
        if (got <= 0) return false;
        if (shape.scramble) {
          for (ssize_t i = 0; i < got; ++i) buffer[static_cast<std::size_t>(i)] ^= static_cast<char>(0xff);
        }
        return sink.write(buffer.data(), static_cast<std::size_t>(got));
      });
}

// Chunked and endless: no Content-Length, and an endless body goes on past its end for as long
// as the client reads.
void setChunkedBody(httplib::Response& res, const std::string& contentType, std::shared_ptr<const BodySource> source,
                    bool endless) {
  res.set_chunked_content_provider(contentType, [source, endless](std::size_t offset, httplib::DataSink& sink) {
    const std::uint64_t total = source->size;
    if (offset >= total && !endless) {
      sink.done();
      return true;
    }
    std::vector<char> buffer(offset >= total ? kChunk : std::min<std::uint64_t>(kChunk, total - offset));
    const ssize_t got = source->readOrFill(offset, buffer.data(), buffer.size());
    if (got <= 0) return false;
    return sink.write(buffer.data(), static_cast<std::size_t>(got));
  });
}

}  // namespace

void DevServer::Impl::deliver(const httplib::Request& req, httplib::Response& res, const Answer& answer,
                              const Fault& fault) {
  if (answerInstead(req, res, answer, fault)) return;
  const std::shared_ptr<const BodySource> source = openBody(answer);
  if (!source) {
    res.status = 500;
    res.set_content("cannot open the file\n", "text/plain");
    return;
  }
  res.status = answer.status;
  for (const auto& header : answer.headers) res.set_header(header.first, header.second);
  if (fault.kind == FaultKind::Chunked || fault.kind == FaultKind::Endless) {
    setChunkedBody(res, answer.contentType, source, fault.kind == FaultKind::Endless);
    return;
  }
  const auto stall = [this, &req] { waitWhileConnected(req, kStallLimit); };
  setSizedBody(res, req, answer.contentType, source, shapeFor(fault, source->size), stall);
}

}  // namespace devserver
