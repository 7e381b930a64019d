// A real CONNECT proxy for the transport tests: tinyproxy (Debian package tinyproxy-bin) on
// 127.0.0.1 with a configuration written into the test's own directory, stopped when the
// object goes away. Its log tells which tunnels it was asked for.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace transport_test {

class TinyProxy {
 public:
  // The tinyproxy program, or empty when it is not installed.
  static std::string program();

  // Starts the proxy in `dir`; with a user name it accepts only those Basic credentials.
  // running() tells whether it came up.
  explicit TinyProxy(const std::filesystem::path& dir, const std::string& user = "",
                     const std::string& password = "");
  ~TinyProxy();
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  // http://[CREDENTIALS@]127.0.0.1:PORT
  std::string url(const std::string& credentials = "") const;
  // How many tunnels to 127.0.0.1:`port` the proxy opened: a client it turned away (wrong
  // or missing credentials) opens none.
  int tunnelsTo(int port) const;
  // What tinyproxy wrote to its log and its standard streams, for failure messages.
  std::string diagnostics() const;

 private:
  bool start(const std::string& configText);
  void stop();

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace transport_test
