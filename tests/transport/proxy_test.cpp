// Both transports behind a real CONNECT proxy (tinyproxy on loopback): the system's proxy
// setting is followed, credentials in the proxy URL authenticate, and the QtNetwork transport
// walks the system's proxy list. Skipped when tinyproxy is not installed.
#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "net/downloader.h"
#include "net/platform_http_downloader.h"
#include "net/transfer_limits.h"
#include "support/log_capture.h"
#include "tiny_proxy.h"
#include "transport_fixture.h"

#ifdef LUMORA_HAVE_QT_NETWORK
#include "platform/proxy_routes_qt.h"
#endif

namespace transport_test {
namespace {

using test_support::countLogLines;

// The proxy variables both stacks read (libcurl itself, Qt through libproxy), set for one
// test and put back afterwards.
class ProxyEnvironment {
 public:
  // Saves and clears all eight variables before setting one, so a proxy or no_proxy entry from the
  // developer's shell cannot steer the transfer. The environment belongs to the whole process, so
  // the object has to stay alive until the fetch under test has returned.
  explicit ProxyEnvironment(const std::string& httpsProxy) {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
      const char* value = std::getenv(name);
      // Copied into a string before unsetenv, because the pointer from getenv need not survive the
      // change. nullopt marks a variable that was not set, as distinct from one set to an empty
      // value.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
    setenv("https_proxy", httpsProxy.c_str(), 1);
  }
  // https_proxy is among the saved names, so this loop also replaces or removes the value the
  // constructor set.
  ~ProxyEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Members are destroyed in reverse order, so the proxies go before proxyDirs, the folder they were
// started in.
class ProxyTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    if (TinyProxy::program().empty()) {
      GTEST_SKIP() << "tinyproxy is not installed (Debian package tinyproxy-bin, which "
                      "scripts/install-deps.sh installs)";
    }
  }

  // GoogleTest calls this after a skipped SetUp too. The provider is process-wide, so one left
  // installed would answer the lookups of later tests.
  void TearDown() override {
#ifdef LUMORA_HAVE_QT_NETWORK
    platform_http_downloader::setProxyListProviderForTesting(nullptr);
#endif
    TransportTest::TearDown();
  }

  // A fresh tinyproxy in a folder of its own; fails the test when it does not come up.
  TinyProxy& startProxy(const std::string& user = "", const std::string& password = "") {
    // The number of proxies started so far names the folder: proxy0 for the first, proxy1 for the
    // second.
    const auto dir = proxyDirs.path() / ("proxy" + std::to_string(proxies.size()));
    std::filesystem::create_directories(dir);
    // Held by pointer, so references returned earlier stay valid when the vector grows.
    proxies.push_back(std::make_unique<TinyProxy>(dir, user, password));
    // An ASSERT needs a function returning void. With EXPECT the test is marked failed but still
    // runs on with the returned proxy.
    EXPECT_TRUE(proxies.back()->running()) << proxies.back()->diagnostics();
    return *proxies.back();
  }

  // Several tests call this in a loop with the same target, so the file of an earlier case may
  // still be there; the policy is fixed here so that all cases treat it alike.
  FetchOutcome fetch(Transport transport, const std::string& url) {
    auto request = packageRequest(url);
    request.withProgress = false;
    request.policy = Downloader::ExistingFilePolicy::Restart;
    return fetchWith(transport, downloader, request);
  }

  int originPort() { return server->port(); }

  Downloader downloader;
  test_support::TempDir proxyDirs;
  std::vector<std::unique_ptr<TinyProxy>> proxies;
};

class ProxyPerTransportTest : public ProxyTest, public ::testing::WithParamInterface<Transport> {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    // GTEST_SKIP in the base SetUp returns from that function only, so control arrives here even
    // when tinyproxy is absent. The IsSkipped check avoids a second, misleading skip reason.
    if (!IsSkipped() && !transportBuilt(GetParam())) GTEST_SKIP() << "built without Qt";
  }
};

TEST_P(ProxyPerTransportTest, RequestGoesThroughTheSystemProxy) {
  TinyProxy& proxy = startProxy();
  ProxyEnvironment environment(proxy.url());
  const auto outcome = fetch(GetParam(), packageUrl());
  ASSERT_TRUE(outcome.ok) << outcome.code << " " << outcome.errorText;
  EXPECT_EQ(fileMd5(target()), package.md5);
  // A matching checksum would also result from a direct connection; the tunnel count is what shows
  // the route taken.
  EXPECT_EQ(proxy.tunnelsTo(originPort()), 1) << proxy.diagnostics();
}

TEST_P(ProxyPerTransportTest, CredentialsInTheProxyUrlAuthenticate) {
  const std::string password = "tunnel-pass.42";
  TinyProxy& proxy = startProxy("lumora", password);
  // Turned away by the proxy, libcurl ends with a receive error. The QtNetwork transport goes
  // on to a direct connection, which the system's list allows after an environment proxy.
  const bool curl = GetParam() == Transport::Curl;
  const int refusedCode = curl ? CURLE_RECV_ERROR : 0;
  struct Case {
    const char* credentials;
    bool accepted;
  };
  // With libcurl the three cases end with 0, CURLE_RECV_ERROR, CURLE_RECV_ERROR, and with
  // QtNetwork with 0, 0, 0. The proxy's tunnel count rises in the first case alone for both.
  const Case cases[] = {{"lumora:tunnel-pass.42", true}, {"", false}, {"lumora:wrong", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.credentials);
    // Scoped to one iteration, so the saved variables are back before the next case saves and
    // replaces them again.
    ProxyEnvironment environment(proxy.url(c.credentials));
    const int tunnelsBefore = proxy.tunnelsTo(originPort());
    const auto outcome = fetch(GetParam(), packageUrl());
    EXPECT_EQ(outcome.code, c.accepted ? 0 : refusedCode) << outcome.errorText;
    EXPECT_EQ(outcome.ok, outcome.code == 0) << outcome.errorText;
    EXPECT_EQ(proxy.tunnelsTo(originPort()), tunnelsBefore + (c.accepted ? 1 : 0)) << proxy.diagnostics();
    // The password is the user's own: it goes to the proxy and nowhere else.
    EXPECT_EQ(outcome.errorText.find(password), std::string::npos) << outcome.errorText;
  }
  // libcurl reaches the origin once, through the accepted tunnel. QtNetwork reaches it three
  // times: once through the tunnel and twice directly after a refusal.
  EXPECT_EQ(server->requestsTo("/packages/LumoraInstaller.deb").size(), curl ? 1u : 3u);
  EXPECT_EQ(countLogLines(password), 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, ProxyPerTransportTest, ::testing::Values(Transport::Curl, Transport::QtNetwork),
                         transportName);

#ifdef LUMORA_HAVE_QT_NETWORK

using platform_http_downloader::setProxyListProviderForTesting;

QNetworkProxy httpProxy(int port, const QString& user = {}, const QString& password = {}) {
  return QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), static_cast<quint16>(port), user,
                       password);
}

// The list is captured by value because the provider is called after this function has returned.
// It gives the same answer whatever the query asks, and a later call replaces it.
void useProxyList(const QList<QNetworkProxy>& list) {
  setProxyListProviderForTesting([list](const QNetworkProxyQuery&) { return list; });
}

TEST_F(ProxyTest, ProxyThatTurnsTheRequestAwayMakesTheNextOneBeTried) {
  TinyProxy& open = startProxy();
  TinyProxy& guarded = startProxy("lumora", "tunnel-pass.42");
  struct Case {
    const char* name;
    QNetworkProxy first;
  };
  const Case cases[] = {
      {"refused", httpProxy(closedPort())},
      {"wrong credentials", httpProxy(guarded.port(), QStringLiteral("lumora"), QStringLiteral("wrong"))},
  };
  int tunnels = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    useProxyList({c.first, httpProxy(open.port())});
    const auto outcome = fetch(Transport::QtNetwork, packageUrl());
    ASSERT_TRUE(outcome.ok) << outcome.code << " " << outcome.errorText;
    EXPECT_EQ(outcome.errorText, "");
    EXPECT_EQ(fileMd5(target()), package.md5);
    // The count accumulates over the loop: 1 after the refused port, 2 after the wrong
    // credentials. A transfer that bypassed the second proxy would leave it behind.
    EXPECT_EQ(open.tunnelsTo(originPort()), ++tunnels) << open.diagnostics();
  }
  EXPECT_EQ(countLogLines("wrong"), 0) << "a proxy password reached the log";
}

TEST_F(ProxyTest, DirectConnectionOnlyWhenTheListAllowsIt) {
  TinyProxy& proxy = startProxy();
  const QNetworkProxy refused = httpProxy(closedPort());
  const QNetworkProxy direct(QNetworkProxy::NoProxy);
  struct Case {
    const char* name;
    QList<QNetworkProxy> list;
    int code;
    int tunnels;  // how many of the proxy's tunnels this case adds
  };
  // In the last case the direct entry is listed first, yet the tunnel count must rise by one: a
  // direct entry is a last resort, whatever its position in the list.
  const Case cases[] = {
      {"proxies only", {refused}, platform_http_downloader::kResultUnknown, 0},
      {"direct allowed", {refused, direct}, 0, 0},
      {"proxies before direct", {direct, httpProxy(proxy.port())}, 0, 1},
  };
  int tunnels = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    useProxyList(c.list);
    const auto requestsBefore = server->requests().size();
    const auto outcome = fetch(Transport::QtNetwork, packageUrl());
    EXPECT_EQ(outcome.ok, c.code == 0) << outcome.errorText;
    EXPECT_EQ(outcome.code, c.code) << outcome.errorText;
    // Without a direct entry the failed transfer must not reach the origin at all, so the request
    // count stays where it was.
    EXPECT_EQ(server->requests().size(), requestsBefore + (c.code == 0 ? 1 : 0));
    // The assignment keeps a running total, which is 0, 0 and then 1 over the three cases.
    EXPECT_EQ(proxy.tunnelsTo(originPort()), tunnels += c.tunnels);
  }
}

// Moving on to the next proxy is for a route that could not be established. Once the tunnel
// stands, an HTTP error or a broken body is the result of the transfer, and the second proxy must
// stay unused.
TEST_F(ProxyTest, FailureOnceTheProxyConnectedStaysOnThatRoute) {
  TinyProxy& first = startProxy();
  TinyProxy& second = startProxy();
  useProxyList({httpProxy(first.port()), httpProxy(second.port())});
  struct Case {
    const char* fault;
    int code;
  };
  // The forged record ends the reply with the same error as a refusing proxy, but only after
  // the body began.
  const Case cases[] = {{"status:404", 404}, {"close:4096", -1005}, {"badrecord:8192", -1}};
  int tunnels = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    server->setFault("/packages/", c.fault);
    const auto outcome = fetch(Transport::QtNetwork, packageUrl());
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.code, c.code) << outcome.errorText;
    EXPECT_FALSE(std::filesystem::exists(target()));
    // One more tunnel per case, so 1, 2, 3: a fault does not lead to another tunnel through the
    // same proxy either.
    EXPECT_EQ(first.tunnelsTo(originPort()), ++tunnels);
  }
  EXPECT_EQ(second.tunnelsTo(originPort()), 0);
}

// A proxy lookup that does not come back until released (or 10 s have passed). The transfer
// must end without waiting for it.
class BlockedLookup {
 public:
  BlockedLookup() : state_(std::make_shared<State>()) {
    // The provider holds its own reference to the state, because a lookup that is still blocked
    // can outlast this object and will touch the mutex again when it wakes.
    setProxyListProviderForTesting([state = state_](const QNetworkProxyQuery&) {
      std::unique_lock<std::mutex> lock(state->mutex);
      state->entered = true;
      state->changed.notify_all();
      // Waiting gives up the mutex, which lets release() and returned() take it meanwhile. The
      // predicate covers spurious wake-ups and a release that came before the wait.
      state->changed.wait_for(lock, std::chrono::seconds(10), [&] { return state->released; });
      state->returned = true;
      return QList<QNetworkProxy>{QNetworkProxy(QNetworkProxy::NoProxy)};
    });
  }
  // Wakes a blocked lookup without waiting for it to finish. The provider itself stays installed
  // until the fixture's TearDown.
  ~BlockedLookup() { release(); }
  BlockedLookup(const BlockedLookup&) = delete;
  BlockedLookup& operator=(const BlockedLookup&) = delete;

  // Gives up after ten seconds without reporting it, so a lookup that never starts cannot hang the
  // calling thread.
  void waitUntilEntered() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return state_->entered; });
  }
  // False covers both a lookup still blocked and one that never began; true follows a release or
  // the ten-second limit.
  bool returned() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->returned;
  }
  void release() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    bool returned = false;
  };
  std::shared_ptr<State> state_;
};

TEST_F(ProxyTest, SlowProxyLookupHonoursTheStopFlag) {
  // Longer than the lookup's own ten seconds, so inactivity cannot end the transfer first.
  transfer_limits::setStallTimeoutForTesting(std::chrono::seconds(30));  // only the stop may end it
  BlockedLookup lookup;
  std::thread stopper([&] {
    // Holds the stop back until the lookup is blocked, so that it strikes during the lookup and
    // not before the transfer begins.
    lookup.waitUntilEntered();
    downloader.stopDownload();
  });
  const auto outcome = fetch(Transport::QtNetwork, packageUrl());
  stopper.join();
  // Nothing has released the lookup yet, as that happens when it leaves scope. False therefore
  // shows that the transfer ended while the lookup was still blocked.
  EXPECT_FALSE(lookup.returned());
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.code, platform_http_downloader::kResultCancelled);
  EXPECT_EQ(outcome.errorText, "download cancelled");
  EXPECT_TRUE(server->requests().empty());
  EXPECT_FALSE(std::filesystem::exists(target()));
}

// Nobody stops or releases anything here: the one-second limit must expire well before the
// lookup's ten seconds, and the result is a timeout, not a cancellation.
TEST_F(ProxyTest, SlowProxyLookupCountsAsInactivity) {
  BlockedLookup lookup;  // the fixture's inactivity limit is one second
  const auto outcome = fetch(Transport::QtNetwork, packageUrl());
  EXPECT_FALSE(lookup.returned());
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.code, -1001);
  EXPECT_NE(outcome.errorText.find("timed out"), std::string::npos) << outcome.errorText;
  EXPECT_TRUE(server->requests().empty());
  EXPECT_FALSE(std::filesystem::exists(target()));
}

#endif  // LUMORA_HAVE_QT_NETWORK

}  // namespace
}  // namespace transport_test
