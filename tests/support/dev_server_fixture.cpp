#include "support/dev_server_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "support/settings_override.h"

namespace test_support {

int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A test may still start its own server on the port later (servers set SO_REUSEADDR too);
  // a port-0 bind elsewhere never gets a port that a socket holds.
  const int reuse = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  // Bound but never listening, so connections are refused. The socket stays open for the life
  // of the process: released, its port could go to a server of a test running beside this one.
  return ntohs(address.sin_port);
}
namespace {

devserver::ServerOptions optionsFor(const std::filesystem::path& root, ServerCertificate certificate,
                                    bool tls12Only) {
  const std::string name = certificate == ServerCertificate::Development ? "server" : "other-server";
  devserver::ServerOptions options;
  options.root = root.string();
  options.certPath = pkiFile(name + ".pem");
  options.keyPath = pkiFile(name + ".key");
  options.tls12Only = tls12Only;
  return options;
}

}  // namespace

TestServer::TestServer(const std::filesystem::path& root, ServerCertificate certificate, bool tls12Only)
    : server_(optionsFor(root, certificate, tls12Only)) {
  std::string error;
  if (!server_.start(error)) throw std::runtime_error("dev server did not start: " + error);
}

TestServer::~TestServer() { server_.stop(); }

std::string TestServer::url(const std::string& path) const { return urlWithHost("127.0.0.1", path); }

std::string TestServer::urlWithHost(const std::string& host, const std::string& path) const {
  return "https://" + host + ":" + std::to_string(server_.port()) + path;
}

void TestServer::useForSettings() const {
  using build_settings::Setting;
  test_settings::set(Setting::ConfigEndpoint1, url("/api/config/primary"));
  test_settings::set(Setting::ConfigEndpoint2, url("/api/config/second"));
  test_settings::set(Setting::ConfigEndpoint3, url("/api/config/third"));
  test_settings::set(Setting::DohResolver, url("/dns-query"));
  test_settings::set(Setting::TelemetryUrl, url("/telemetry/upload"));
}

}  // namespace test_support
