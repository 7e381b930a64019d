// The routes the QtNetwork transport tries for one URL: the system's proxies in the system's
// order, then one direct connection when the system's list allows it. Finding the list may
// block for long (a PAC file, libproxy asking a desktop service), so the lookup runs on a
// thread of its own while the caller keeps watching its stop flag and the inactivity limit.
#pragma once

#include <QList>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QUrl>

#include <atomic>
#include <functional>
#include <string>

namespace platform_http_downloader {

// The system's proxy list for a query (QNetworkProxyFactory::systemProxyForQuery).
using ProxyListProvider = std::function<QList<QNetworkProxy>(const QNetworkProxyQuery&)>;

// Replaces the system's list for the rest of the process; an empty function restores it.
// Thread-safe; a lookup already running keeps the provider it started with.
void setProxyListProviderForTesting(ProxyListProvider provider);

enum class ProxyLookup { Found, Stopped, TimedOut };

// Blocks until the routes for `url` are known (Found, `routes` set), `stop` is seen set (it
// is checked every 100 ms) or the transfer inactivity limit has passed. A lookup given up on
// finishes on its own thread and is then forgotten.
ProxyLookup lookupProxyRoutes(const QUrl& url, const std::atomic<bool>& stop, QList<QNetworkProxy>& routes);

// The routes for a system list: every proxy in order, then a direct connection when the list
// holds a NoProxy entry. An empty list means a direct connection, as it always has.
QList<QNetworkProxy> proxyRoutes(const QList<QNetworkProxy>& systemList);

// For a request sent through a proxy: errors that say the proxy itself did not carry it
// (refused, unreachable, closed, unsuitable, wanted other credentials, could not reach the
// server), so another route may still work.
bool isProxyRefusal(QNetworkReply::NetworkError error);

// "direct connection" or "proxy HOST:PORT", never with credentials, for log lines.
std::string describeRoute(const QNetworkProxy& route);

}  // namespace platform_http_downloader
