/*
 * Gives each transport test a server, a package and a download folder, and turns a FetchRequest
 * into a FetchOutcome through either transport. SetUp changes process-wide state (TMPDIR, the
 * pause hook, the stall timeout) that TearDown resets, so two cases must not overlap in one
 * process. fetchWith converts the request, runs the transfer to its end and copies the result;
 * progress reports reach the same outcome while the call runs. The pause counter and callback are
 * globals shared between the test and the thread that pauses.
 */
#include "transport_fixture.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>

#include "fs/file_helper.h"
#include "net/transfer_limits.h"
#include "pause.h"
#include "support/log_capture.h"
#include "verify/md5.h"

namespace transport_test {
namespace {

std::atomic<int> g_pauses{0};
std::mutex g_onPauseMutex;
std::function<void(int)> g_onPause;

// Returns at once, which is what shortens the pause. The callback is copied under the lock and
// called after it is released, so it may call setOnPause itself without deadlock.
void countPause(std::chrono::milliseconds /*requested*/) {
  const int count = ++g_pauses;
  std::function<void(int)> action;
  {
    std::lock_guard<std::mutex> lock(g_onPauseMutex);
    action = g_onPause;
  }
  if (action) action(count);
}

}  // namespace

Package makePackage(const std::filesystem::path& dir, const std::string& name, std::size_t size) {
  Package package;
  package.name = name;
  package.bytes.resize(size);
  // Seeded with the size, so equal sizes give equal bytes and the same MD5 on each run; two
  // packages of 196608 bytes differ only in name.
  std::mt19937 random(static_cast<unsigned>(size));
  for (char& c : package.bytes) c = static_cast<char>(random());
  package.md5 = md5Of(package.bytes);
  test_support::writeFile(dir / name, package.bytes);
  return package;
}

std::string md5Of(const std::string& bytes) { return MD5(bytes.data(), bytes.size()).toHex(); }

std::string fileMd5(const std::filesystem::path& path) {
  if (!std::filesystem::exists(path)) return {};
  return md5Of(test_support::readFile(path));
}

std::ostream& operator<<(std::ostream& out, const Attempt& attempt) {
  return out << "{" << attempt.rung << " " << attempt.url << " error=" << attempt.error << " retry=" << attempt.retry
             << " delivered=" << attempt.delivered << "}";
}

std::vector<Attempt> attemptsOf(const AbstractUpdater& updater) {
  std::vector<Attempt> attempts;
  for (const auto& made : updater.downloadAttempts()) {
    // Filled by position: error and retry are both int, so swapping resultCode and pass would
    // still compile.
    attempts.push_back({made.rung, made.url, made.resultCode, made.pass, made.delivered});
  }
  return attempts;
}

void PrintTo(Transport transport, std::ostream* out) { *out << (transport == Transport::Curl ? "Curl" : "QtNetwork"); }

std::string transportName(const ::testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::Curl ? "Curl" : "QtNetwork";
}

bool transportBuilt(Transport transport) {
#ifdef LUMORA_HAVE_QT_NETWORK
  (void)transport;
  return true;
#else
  return transport == Transport::Curl;
#endif
}

namespace {

// The progress function keeps a reference to `outcome`, which must outlive the transfer;
// onProgress is copied, so later changes to the FetchRequest have no effect.
Downloader::Request toRequest(const FetchRequest& request, FetchOutcome& outcome) {
  Downloader::Request r;
  r.url = request.url;
  r.filePath = request.target;
  r.expectedSize = request.expectedSize;
  if (request.withProgress) {
    r.progress = [&outcome, told = request.onProgress](double p) {
      outcome.progress.push_back(p);
      if (told) told(p);
    };
  }
  r.verifyPeer = request.verifyPeer;
  r.userAgent = request.userAgent;
  r.policy = request.policy;
  r.tls12Only = request.tls12Only;
  r.dnsFallback = request.dnsFallback;
  r.useFallbackUserAgent = request.fallbackUserAgent;
  return r;
}

}  // namespace

// Construct this before the fetch, since toRequest copies the callback set here. It replaces an
// earlier onProgress and must outlive the transfer, because the callback uses its members.
StopAfterFirstBytes::StopAfterFirstBytes(Downloader& downloader, FetchRequest& request) {
  request.withProgress = true;
  request.onProgress = [this](double percent) {
    // A report of 0 does not count as bytes. Later reports must not set the promise again, as a
    // second set_value throws.
    if (percent > 0) std::call_once(once_, [this] { bytes_.set_value(); });
  };
  stopper_ = std::thread([this, &downloader, landed = bytes_.get_future()] {
    // The wait's result is ignored: with no bytes after ten seconds the stop is sent anyway.
    landed.wait_for(std::chrono::seconds(10));
    downloader.stopDownload();
  });
}

// Can block for the rest of the ten seconds when the transfer ended without reporting any bytes.
StopAfterFirstBytes::~StopAfterFirstBytes() { stopper_.join(); }

FetchOutcome fetchCurl(Downloader& downloader, const FetchRequest& request) {
  return fetchWith(Transport::Curl, downloader, request);
}

FetchOutcome fetchQt(Downloader& downloader, const FetchRequest& request) {
  return fetchWith(Transport::QtNetwork, downloader, request);
}

FetchOutcome fetchWith(Transport transport, Downloader& downloader, const FetchRequest& request) {
  FetchOutcome outcome;
  const Downloader::Request r = toRequest(request, outcome);
  const Downloader::Outcome result =
      transport == Transport::Curl ? downloader.startDownload(r) : downloader.startDownloadPlatformHttp(r);
  outcome.ok = result.delivered;
  outcome.code = result.resultCode;
  outcome.errorText = result.errorText;
  // For QtNetwork dnsResult keeps its initial -1.
  if (transport == Transport::Curl) outcome.dnsResult = result.dnsFallbackResult;
  return outcome;
}

int pauseCount() { return g_pauses.load(); }

void setOnPause(std::function<void(int)> onPause) {
  std::lock_guard<std::mutex> lock(g_onPauseMutex);
  g_onPause = std::move(onPause);
}


// Relies on `root` being declared before `server` in the class, since members are constructed in
// that order.
TransportTest::TransportTest() : server(root.path()) {}

FetchRequest TransportTest::packageRequest(const std::string& url) const {
  FetchRequest request;
  request.url = url.empty() ? packageUrl() : url;
  request.target = target();
  request.expectedSize = static_cast<long long>(package.size());
  return request;
}

std::filesystem::path TransportTest::packageDir() const {
  return downloads / file_helper::privateDownloadFolderName();
}

void TransportTest::SetUp() {
  test_support::startTestLog(home);
  server.useForSettings();
  const char* tmpdir = std::getenv("TMPDIR");
  // Copied before setenv, which may invalidate the pointer from getenv; nullopt records that the
  // variable was unset, as distinct from empty.
  savedTmpdir = tmpdir ? std::optional<std::string>(tmpdir) : std::nullopt;
  setenv("TMPDIR", downloads.str().c_str(), 1);
  std::filesystem::create_directory(packageDir());
  std::filesystem::permissions(packageDir(), std::filesystem::perms::owner_all);
  g_pauses = 0;  // counted per case, also when one process runs them all
  engine_pause::setPauseHookForTesting(&countPause);
  transfer_limits::setStallTimeoutForTesting(std::chrono::seconds(1));
  package = makePackage(root.path(), "LumoraInstaller.deb", 192 * 1024);
}

void TransportTest::TearDown() {
  // Drops the case's callback, which may refer to locals of a test body that has already returned.
  setOnPause(nullptr);
  engine_pause::setPauseHookForTesting(nullptr);
  transfer_limits::setStallTimeoutForTesting(std::chrono::milliseconds(0));
  if (savedTmpdir) {
    setenv("TMPDIR", savedTmpdir->c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

}  // namespace transport_test
