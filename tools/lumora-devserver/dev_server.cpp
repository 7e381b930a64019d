#include "dev_server.h"

#include <openssl/ssl.h>
#include <poll.h>

#include <csignal>
#include <filesystem>

#include "server_impl.h"

namespace devserver {
namespace {

constexpr std::size_t kRecordedBodyLimit = 64 * 1024;
constexpr std::size_t kPayloadLimit = 64 * 1024 * 1024;
// A slow answer occupies its worker for the whole wait, so this also bounds how many requests can
// be held back at once while others are still served.
constexpr std::size_t kWorkerThreads = 32;

// Polls with a zero timeout, so it returns at once and consumes no bytes of the connection.
// POLLRDHUP also reports a client that has closed only its sending side.
bool peerGone(int fd) {
  pollfd probe{fd, POLLRDHUP, 0};
  return ::poll(&probe, 1, 0) > 0 && (probe.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

RequestRecord describe(const httplib::Request& req, const std::string& path, const Fault& fault) {
  RequestRecord record;
  record.method = req.method;
  record.target = req.target;
  record.path = path;
  if (req.ssl) record.tlsVersion = SSL_get_version(req.ssl);
  record.userAgent = req.get_header_value("User-Agent");
  record.contentType = req.get_header_value("Content-Type");
  record.accept = req.get_header_value("Accept");
  record.range = req.get_header_value("Range");
  if (!req.is_multipart_form_data()) record.body = req.body.substr(0, kRecordedBodyLimit);
  if (fault.kind != FaultKind::None) record.fault = faultText(fault);
  return record;
}

// The listener's TLS: the options' certificate and key, TLS 1.2 at least (and at most when
// asked). The result is invalid when they do not load or do not match.
std::unique_ptr<httplib::SSLServer> makeTlsServer(const ServerOptions& o) {
  return std::make_unique<httplib::SSLServer>([&o](SSL_CTX& ctx) {
    if (SSL_CTX_use_certificate_chain_file(&ctx, o.certPath.c_str()) != 1) return false;
    if (SSL_CTX_use_PrivateKey_file(&ctx, o.keyPath.c_str(), SSL_FILETYPE_PEM) != 1) return false;
    if (SSL_CTX_check_private_key(&ctx) != 1) return false;
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    if (o.tls12Only) SSL_CTX_set_max_proto_version(&ctx, TLS1_2_VERSION);
    return true;
  });
}

// Settled before any body is read: a bad or oversized length gets its answer at once.
httplib::Server::HandlerResponse refuseBadLength(const httplib::Request& req, httplib::Response& res) {
  if (!req.has_header("Content-Length")) return httplib::Server::HandlerResponse::Unhandled;
  const std::string length = req.get_header_value("Content-Length");
  const bool digits =
      !length.empty() && length.size() <= 19 && length.find_first_not_of("0123456789") == std::string::npos;
  if (digits && std::stoull(length) <= kPayloadLimit) return httplib::Server::HandlerResponse::Unhandled;
  res.status = digits ? 413 : 400;
  res.set_header("Connection", "close");
  res.set_content(digits ? "body too large\n" : "bad Content-Length\n", "text/plain");
  return httplib::Server::HandlerResponse::Handled;
}

// The pool, the limits, the log and the routes: every GET and POST goes to `handler`.
void configure(httplib::SSLServer& server, const ServerOptions& o, const httplib::Server::Handler& handler) {
  server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  server.set_payload_max_length(kPayloadLimit);
  // httplib would also set SO_REUSEPORT, letting a second server share the port unnoticed.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.set_pre_routing_handler(refuseBadLength);
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content("internal error\n", "text/plain");
  });
  if (o.log) {
    server.set_logger([&o](const httplib::Request& req, const httplib::Response& res) {
      o.log(req.method + " " + req.target + " -> " + std::to_string(res.status));
    });
  }
}

// The port bound on 127.0.0.1 (`port`, or any free one for 0); not positive on failure.
int bindLoopback(httplib::SSLServer& server, int port) {
  if (port == 0) return server.bind_to_any_port("127.0.0.1");
  return server.bind_to_port("127.0.0.1", port) ? port : -1;
}

}  // namespace

Answer textAnswer(int status, const std::string& text, const std::string& contentType) {
  Answer answer;
  answer.status = status;
  answer.text = text;
  answer.contentType = contentType;
  return answer;
}

void DevServer::Impl::handle(const httplib::Request& req, httplib::Response& res) {
  // Byte ranges are answered here: httplib's own handling cannot refuse a range past the end.
  const_cast<httplib::Request&>(req).ranges.clear();

  std::string path = req.path;
  Fault fault;
  bool malformed = false;
  const bool inUrl = takeFaultPrefix(path, fault, malformed);
  if (malformed) {
    res.status = 400;
    res.set_content("unknown fault\n", "text/plain");
    return;
  }
  if (!inUrl) fault = faultFor(path);

  // Recorded on arrival, so a test sees the request even while its answer is still held back.
  RequestRecord record = describe(req, path, fault);
  std::size_t index = 0;
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    index = records.size();
    generation = recordsCleared;
    records.push_back(record);
  }
  if (fault.kind == FaultKind::Slow && !waitWhileConnected(req, std::chrono::milliseconds(fault.delayMs))) return;
  const Answer answer = route(req, path, record);
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (generation == recordsCleared) records[index] = std::move(record);
  }
  deliver(req, res, answer, fault);
}

// The first matching rule wins, and setFault puts new rules in front, so the latest match applies.
// An empty prefix matches every path.
Fault DevServer::Impl::faultFor(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex);
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (path.compare(0, it->prefix.size(), it->prefix) != 0) continue;
    const Fault fault = it->fault;
    // With times 2, the first match leaves 1 and the second reaches 0 and erases the rule; a
    // negative count is not touched. The fault is copied beforehand because erase destroys it.
    if (it->remaining > 0 && --it->remaining == 0) faults.erase(it);
    return fault;
  }
  return Fault{};
}

// Returns true once the full duration has passed, false when the client has gone or the server is
// stopping. Without a TLS connection there is no descriptor to probe, and only the deadline and
// the stop flag count.
bool DevServer::Impl::waitWhileConnected(const httplib::Request& req, std::chrono::milliseconds duration) {
  const int fd = req.ssl ? SSL_get_fd(req.ssl) : -1;
  const auto deadline = std::chrono::steady_clock::now() + duration;
  std::unique_lock<std::mutex> lock(waitMutex);
  while (!stopping.load()) {
    if (fd >= 0 && peerGone(fd)) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return true;
    // A client hanging up does not signal the condition variable, so the wait is cut into slices
    // of at most 20 ms and the socket is probed between them.
    waitCv.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(20)));
  }
  return false;
}

DevServer::DevServer(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

DevServer::~DevServer() { stop(); }

bool DevServer::start(std::string& error) {
  Impl& s = *impl_;
  if (s.started) {
    error = "already started";
    return false;
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(s.options.root, ec)) {
    error = "not a directory: " + s.options.root;
    return false;
  }
  const ServerOptions& o = s.options;
  s.server = makeTlsServer(o);
  if (!s.server->is_valid()) {
    error = "cannot use certificate " + o.certPath + " with key " + o.keyPath;
    s.server.reset();
    return false;
  }
  std::signal(SIGPIPE, SIG_IGN);
  configure(*s.server, o, [&s](const httplib::Request& req, httplib::Response& res) { s.handle(req, res); });
  s.port = bindLoopback(*s.server, o.port);
  if (s.port <= 0) {
    error = "cannot listen on 127.0.0.1:" + std::to_string(o.port);
    s.server.reset();
    return false;
  }
  s.stopping = false;
  s.thread = std::thread([&s] { s.server->listen_after_bind(); });
  // stop() only reaches a server that has entered its accept loop.
  while (!s.server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  s.started = true;
  return true;
}

void DevServer::stop() {
  Impl& s = *impl_;
  if (!s.started) return;
  {
    // Setting the flag under waitMutex keeps a waiter from checking it, missing the notification
    // and then going to sleep.
    std::lock_guard<std::mutex> lock(s.waitMutex);
    s.stopping = true;
  }
  s.waitCv.notify_all();
  s.server->stop();
  s.thread.join();
  s.server.reset();
  s.started = false;
}

int DevServer::port() const { return impl_->port; }

std::string DevServer::baseUrl() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }

void DevServer::setFault(const std::string& pathPrefix, const Fault& fault, int times) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto& rules = impl_->faults;
  for (auto it = rules.begin(); it != rules.end(); ++it) {
    if (it->prefix == pathPrefix) {
      rules.erase(it);
      break;
    }
  }
  // A count of 0 therefore just removes the rule for this prefix.
  if (times == 0) return;
  rules.insert(rules.begin(), Impl::FaultRule{pathPrefix, fault, times});
}

bool DevServer::setFault(const std::string& pathPrefix, const std::string& text, int times) {
  Fault fault;
  // Parsed before the rules are touched, so an unreadable text leaves an existing rule in force.
  if (!parseFault(text, fault)) return false;
  setFault(pathPrefix, fault, times);
  return true;
}

void DevServer::clearFaults() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->faults.clear();
}

std::vector<RequestRecord> DevServer::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->records;
}

std::vector<RequestRecord> DevServer::requestsTo(const std::string& path) const {
  std::vector<RequestRecord> out;
  // requests() returns a copy, so moving records out of it leaves the stored ones intact.
  for (auto& record : requests()) {
    if (record.path == path) out.push_back(std::move(record));
  }
  return out;
}

std::vector<TelemetryUpload> DevServer::telemetryUploads() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->uploads;
}

void DevServer::clearRecords() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->records.clear();
  impl_->records.shrink_to_fit();
  impl_->uploads.clear();
  impl_->uploads.shrink_to_fit();
  ++impl_->recordsCleared;
}

}  // namespace devserver
