// A lumora-devserver running in the test process on 127.0.0.1, port 0, with the development
// PKI of the build tree. Stopped when the object goes away.
#pragma once

#include <filesystem>
#include <string>

#include "dev_server.h"
#include "support/pki.h"

namespace test_support {

enum class ServerCertificate { Development, UnrelatedCa };

// A port on 127.0.0.1 that nothing listens on: connections to it are refused. The port stays
// reserved for the life of the process.
int closedPort();

class TestServer {
 public:
  explicit TestServer(const std::filesystem::path& root,
                      ServerCertificate certificate = ServerCertificate::Development, bool tls12Only = false);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  devserver::DevServer& operator*() { return server_; }
  devserver::DevServer* operator->() { return &server_; }

  // https://127.0.0.1:<port><path>
  std::string url(const std::string& path) const;
  // https://<host>:<port><path>, for names that only DNS over HTTPS resolves.
  std::string urlWithHost(const std::string& host, const std::string& path) const;

  // Points the configuration endpoints, the DoH resolver and the telemetry URL at this server.
  void useForSettings() const;

 private:
  devserver::DevServer server_;
};

}  // namespace test_support
