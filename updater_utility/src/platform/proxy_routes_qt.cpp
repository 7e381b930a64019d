/*
 * Turns the system's proxy settings for a URL into an ordered list of routes to try. The lookup
 * runs on its own detached thread while the caller polls for the result, the stop flag and a
 * deadline, so a lookup that hangs cannot hold the caller. The two threads meet only in a shared
 * PendingLookup.
 */
#include "platform/proxy_routes_qt.h"

#include <QNetworkProxyFactory>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "net/transfer_limits.h"

namespace platform_http_downloader {
namespace {

constexpr std::chrono::milliseconds kStopPoll{100};

std::mutex g_providerMutex;
ProxyListProvider g_testProvider;

// Returns a copy, so the mutex is not held while the provider runs.
ProxyListProvider currentProvider() {
  std::lock_guard<std::mutex> lock(g_providerMutex);
  if (g_testProvider) return g_testProvider;
  return [](const QNetworkProxyQuery& query) { return QNetworkProxyFactory::systemProxyForQuery(query); };
}

// Shared by the waiting caller and the lookup thread; whichever leaves last frees it.
struct PendingLookup {
  std::mutex mutex;
  std::condition_variable done;
  bool ready = false;
  QList<QNetworkProxy> list;
};

}  // namespace

void setProxyListProviderForTesting(ProxyListProvider provider) {
  std::lock_guard<std::mutex> lock(g_providerMutex);
  g_testProvider = std::move(provider);
}

ProxyLookup lookupProxyRoutes(const QUrl& url, const std::atomic<bool>& stop, QList<QNetworkProxy>& routes) {
  auto pending = std::make_shared<PendingLookup>();
  // The provider is picked here on the calling thread. The captured shared_ptr keeps the state
  // alive if the caller gives up first.
  std::thread([pending, provider = currentProvider(), query = QNetworkProxyQuery(url)] {
    // Runs before the lock is taken; otherwise the caller could not wake to check its stop flag.
    QList<QNetworkProxy> list = provider(query);
    std::lock_guard<std::mutex> lock(pending->mutex);
    pending->list = std::move(list);
    pending->ready = true;
    pending->done.notify_one();
  }).detach();

  const auto deadline = std::chrono::steady_clock::now() + transfer_limits::stallTimeout();
  std::unique_lock<std::mutex> lock(pending->mutex);
  // The wait tests ready first, so a finished list wins over a stop or deadline that comes at the
  // same moment.
  while (!pending->done.wait_for(lock, kStopPoll, [&] { return pending->ready; })) {
    if (stop.load()) return ProxyLookup::Stopped;
    if (std::chrono::steady_clock::now() >= deadline) return ProxyLookup::TimedOut;
  }
  routes = proxyRoutes(pending->list);
  return ProxyLookup::Found;
}

QList<QNetworkProxy> proxyRoutes(const QList<QNetworkProxy>& systemList) {
  QList<QNetworkProxy> routes;
  // Direct goes last whatever its place in the list: direct, proxy A, proxy B becomes A, B,
  // direct. An empty list means direct alone.
  bool directAllowed = systemList.isEmpty();
  for (const QNetworkProxy& entry : systemList) {
    if (entry.type() == QNetworkProxy::NoProxy) {
      directAllowed = true;
    } else if (entry.type() != QNetworkProxy::DefaultProxy) {
      // DefaultProxy would only send the manager back to the application's own setting.
      routes.append(entry);
    }
  }
  if (directAllowed) routes.append(QNetworkProxy(QNetworkProxy::NoProxy));
  return routes;
}

// UnknownNetworkError is not specific to proxies, so the caller also checks that no answer had
// begun before it changes route.
bool isProxyRefusal(QNetworkReply::NetworkError error) {
  switch (error) {
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
    case QNetworkReply::UnknownProxyError:
    // What QtNetwork reports for most failures of the proxy's own connection ("Proxy
    // connection refused", "Error communicating with HTTP proxy").
    case QNetworkReply::UnknownNetworkError:
      return true;
    default:
      return false;
  }
}

// Only host and port go into the text; the proxy's user name and password stay out of the log.
std::string describeRoute(const QNetworkProxy& route) {
  if (route.type() == QNetworkProxy::NoProxy) return "direct connection";
  return "proxy " + route.hostName().toStdString() + ":" + std::to_string(route.port());
}

}  // namespace platform_http_downloader
