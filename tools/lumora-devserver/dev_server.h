// DevServer: the local stand-in for every service the downloader talks to, over TLS on
// 127.0.0.1. The program lumora-devserver runs one; tests start their own in-process on port 0.
//
//   POST /api/config/primary|second|third   the configuration answer (root/config.json as it
//                                           is, else a description of the root's first *.deb)
//   GET  /packages/<name>                   a file of the root, with single byte ranges
//   POST /telemetry/upload                  multipart "data" (+ "file"), kept in
//                                           root/telemetry/<n>/data.json and .../file
//   GET|POST /dns-query                     RFC 8484 DNS over HTTPS for names under lumora.test
//
// Any path may carry a fault (faults.h), as /fault/<fault>/<path> or through setFault.
//
// Threads: handlers run on the server's own pool; every public member is thread-safe. The
// process ignores SIGPIPE once a server has started (a client that hangs up must not kill it).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "faults.h"

namespace devserver {

struct ServerOptions {
  std::string root;             // packages, config.json; telemetry/ is created in it
  int port = 0;                 // 0: any free port
  std::string certPath;         // PEM certificate (chain) and key of the listener
  std::string keyPath;
  bool tls12Only = false;       // refuse TLS 1.3
  std::function<void(const std::string&)> log;  // one line per answered request; may be empty
};

struct RequestRecord {
  std::string method;
  std::string target;           // as sent, with any fault prefix and query
  std::string path;             // decoded, without the fault prefix
  std::string tlsVersion;       // "TLSv1.2", "TLSv1.3"
  std::string userAgent;
  std::string contentType;
  std::string accept;
  std::string range;
  std::string body;             // bodies of non-multipart POSTs up to 64 KiB
  std::string fault;            // text of the fault applied; empty for none
  std::string dnsName;          // DNS over HTTPS: the question
  int dnsType = 0;
};

struct TelemetryUpload {
  int index = 0;
  std::string directory;        // root/telemetry/<index>
  std::string data;
  bool hasFile = false;
  std::string fileName;         // as the client named it (never used as a path)
  std::string fileContent;
};

class DevServer {
 public:
  explicit DevServer(ServerOptions options);
  ~DevServer();  // stops
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // Loads the certificate, binds 127.0.0.1 and starts serving on a thread of its own.
  // Returns once connections are accepted; on failure says why in `error`.
  bool start(std::string& error);
  // Idempotent. Ends stalled and slow answers at once, then waits for the pool.
  void stop();

  int port() const;
  std::string baseUrl() const;  // https://127.0.0.1:<port>

  // Faults for requests whose path (without a /fault/ prefix) starts with `pathPrefix`, for
  // the next `times` requests (-1: until cleared). A fault in the URL wins over these; a
  // later setFault for the same prefix replaces the earlier one.
  void setFault(const std::string& pathPrefix, const Fault& fault, int times = -1);
  bool setFault(const std::string& pathPrefix, const std::string& text, int times = -1);
  void clearFaults();

  std::vector<RequestRecord> requests() const;
  std::vector<RequestRecord> requestsTo(const std::string& path) const;
  std::vector<TelemetryUpload> telemetryUploads() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace devserver
