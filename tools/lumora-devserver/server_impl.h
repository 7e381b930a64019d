// The inside of DevServer, shared by its three source files: lifecycle and dispatch
// (dev_server.cpp), the routes (routes.cpp) and the way an answer goes out (delivery.cpp).
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

#include "dev_server.h"
#include "package_files.h"

namespace devserver {

// What a route answers before any fault shapes it. The body is `text`, or `length` bytes of
// the file `filePath` from `offset`.
struct Answer {
  int status = 200;
  std::string contentType = "text/plain";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string text;
  std::string filePath;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

Answer textAnswer(int status, const std::string& text, const std::string& contentType = "text/plain");

struct DevServer::Impl {
  explicit Impl(ServerOptions serverOptions)
      : options(std::move(serverOptions)), files(options.root) {}

  // dev_server.cpp
  void handle(const httplib::Request& req, httplib::Response& res);
  Fault faultFor(const std::string& path);
  // False when the peer hung up or the server is stopping before `duration` passed.
  bool waitWhileConnected(const httplib::Request& req, std::chrono::milliseconds duration);

  // routes.cpp
  Answer route(const httplib::Request& req, const std::string& path, RequestRecord& record);
  Answer configAnswer(const httplib::Request& req);
  Answer packageAnswer(const httplib::Request& req, const std::string& name);
  Answer telemetryAnswer(const httplib::Request& req);
  Answer dohAnswer(const httplib::Request& req, RequestRecord& record);
  std::string publicBase(const httplib::Request& req) const;

  // delivery.cpp
  void deliver(const httplib::Request& req, httplib::Response& res, const Answer& answer, const Fault& fault);

  ServerOptions options;
  PackageFiles files;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
  bool started = false;

  std::atomic<bool> stopping{false};
  std::mutex waitMutex;
  std::condition_variable waitCv;

  struct FaultRule {
    std::string prefix;
    Fault fault;
    int remaining = -1;
  };
  mutable std::mutex mutex;  // guards everything below
  std::vector<FaultRule> faults;
  std::vector<RequestRecord> records;
  std::uint64_t recordsCleared = 0;  // a handler's index into records is stale once this moved
  std::vector<TelemetryUpload> uploads;
};

}  // namespace devserver
