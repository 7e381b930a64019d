// Shared pieces of the transport tests: a development server in the test process serving a
// small package, a download directory as TMPDIR, pauses and stalls shortened to test speed,
// and readers for what a download left behind (the log's attempt lines, the telemetry record).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/dev_server_fixture.h"
#include "support/temp_dir.h"

namespace transport_test {

using test_support::closedPort;

struct Package {
  std::string name;
  std::string bytes;
  std::string md5;
  unsigned long long size() const { return bytes.size(); }
};

// `size` pseudo-random bytes written to `dir`/`name`.
Package makePackage(const std::filesystem::path& dir, const std::string& name, std::size_t size);

std::string md5Of(const std::string& bytes);
// The MD5 of a file's bytes; empty when there is no such file.
std::string fileMd5(const std::filesystem::path& path);

// One "[rung] Download URL: error=..., retry=..., debug=..., status=..." line of the ladder.
struct Attempt {
  std::string rung;
  std::string url;
  int error = 0;
  int retry = 0;
  bool delivered = false;
  bool operator==(const Attempt& other) const {
    return rung == other.rung && url == other.url && error == other.error && retry == other.retry &&
           delivered == other.delivered;
  }
};
std::ostream& operator<<(std::ostream& out, const Attempt& attempt);
std::vector<Attempt> loggedAttempts();

// The engine's 3-second pauses: counted instead of slept. `onPause` (may be empty) runs in
// each one, on the downloading thread, with the number of pauses so far.
int pauseCount();
void setOnPause(std::function<void(int)> onPause);


class TransportTest : public ::testing::Test {
 protected:
  TransportTest();
  void SetUp() override;
  void TearDown() override;

  // The download directory (TMPDIR) and the target the ladder picks for `name` in it: in this
  // user's private folder there, which SetUp makes so that tests can leave files in it.
  std::string target(const std::string& name = "LumoraInstaller.deb") const {
    return (packageDir() / name).string();
  }
  std::filesystem::path packageDir() const;
  std::string packageUrl(const std::string& name = "LumoraInstaller.deb") const {
    return server.url("/packages/" + name);
  }

  test_support::TempDir home;
  test_support::TempDir root;
  test_support::TempDir downloads;
  test_support::TestServer server;
  Package package;

 private:
  std::optional<std::string> savedTmpdir;
};

}  // namespace transport_test
