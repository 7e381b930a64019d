// Shared pieces of the transport tests: a development server in the test process serving a
// small package, a download directory as TMPDIR, pauses and stalls shortened to test speed,
// the one call into each transport, and readers for what a download left behind (the log's
// telemetry record).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AbstractUpdater.h"
#include "net/downloader.h"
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

// One transfer of the ladder: its rung, URL, result code, pass and whether it delivered.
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
// The transfers of the updater's last download, in order.
std::vector<Attempt> attemptsOf(const AbstractUpdater& updater);

// The engine's 3-second pauses: counted instead of slept. `onPause` (may be empty) runs in
// each one, on the downloading thread, with the number of pauses so far.
int pauseCount();
void setOnPause(std::function<void(int)> onPause);

// The two transports of the ladder.
enum class Transport { Curl, QtNetwork };
void PrintTo(Transport transport, std::ostream* out);
// "Curl" or "QtNetwork", for the names of parameterized cases.
std::string transportName(const ::testing::TestParamInfo<Transport>& info);
// False for QtNetwork in a build without Qt.
bool transportBuilt(Transport transport);

// One expectation per transport, for rows that hold both.
template <typename T>
struct PerTransport {
  T curl;
  T qt;
  const T& operator[](Transport transport) const { return transport == Transport::Curl ? curl : qt; }
};

// One transfer as a test asks for it. A transport ignores the fields it has no use for.
struct FetchRequest {
  std::string url;
  std::string target;
  long long expectedSize = 0;
  bool verifyPeer = true;
  std::string userAgent;  // empty: the built-in one
  bool withProgress = true;  // false: no progress function at all
  std::function<void(double)> onProgress;  // also told each report, on the transfer's thread
  // libcurl only
  Downloader::ExistingFilePolicy policy = Downloader::ExistingFilePolicy::Resume;
  bool tls12Only = false;
  bool dnsFallback = false;
  // QtNetwork only
  bool fallbackUserAgent = false;
};

struct FetchOutcome {
  bool ok = false;
  int code = 0;
  std::string errorText;
  int dnsResult = -1;  // libcurl only
  std::vector<double> progress;
};

// A stop from a thread of its own, once `request`'s transfer has reported its first bytes
// (waited for up to ten seconds); the thread is joined when this goes. Sets the request's
// progress function.
class StopAfterFirstBytes {
 public:
  StopAfterFirstBytes(Downloader& downloader, FetchRequest& request);
  ~StopAfterFirstBytes();
  StopAfterFirstBytes(const StopAfterFirstBytes&) = delete;
  StopAfterFirstBytes& operator=(const StopAfterFirstBytes&) = delete;

 private:
  std::promise<void> bytes_;
  std::once_flag once_;
  std::thread stopper_;
};

// The only calls of the transports in the transport tests.
FetchOutcome fetchCurl(Downloader& downloader, const FetchRequest& request);
FetchOutcome fetchQt(Downloader& downloader, const FetchRequest& request);
FetchOutcome fetchWith(Transport transport, Downloader& downloader, const FetchRequest& request);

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
  // `url` (the package's by default) into target(), expecting the package's size.
  FetchRequest packageRequest(const std::string& url = "") const;

  test_support::TempDir home;
  test_support::TempDir root;
  test_support::TempDir downloads;
  test_support::TestServer server;
  Package package;

 private:
  std::optional<std::string> savedTmpdir;
};

}  // namespace transport_test
