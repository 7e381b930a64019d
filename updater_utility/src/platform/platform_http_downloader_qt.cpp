// The second HTTP stack on QtNetwork: a QNetworkAccessManager on the calling thread, driven by
// a local event loop until the reply has finished.
#include <QByteArray>
#include <QCoreApplication>
#include <QEventLoop>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QTimer>
#include <QUrl>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "build_settings.h"
#include "log/logger.h"
#include "log/secret_mask.h"
#include "net/package_file.h"
#include "net/platform_http_downloader.h"
#include "net/transfer_limits.h"
#include "platform/pinned_trust_qt.h"
#include "platform/proxy_routes_qt.h"

namespace platform_http_downloader {
namespace {

constexpr const char* kFallbackUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";
constexpr int kStopPollMs = 100;
// The reply never holds more than this; the rest waits in the socket until it is drained.
constexpr qint64 kReadBufferBytes = 4 * 1024 * 1024;
constexpr std::size_t kFileBufferBytes = 1024 * 1024;
using Clock = std::chrono::steady_clock;

// QNetworkReply errors as the result codes the download ladder and telemetry know: the
// URL-session error each one stands for. Anything not listed is -1.
struct ErrorCode {
  QNetworkReply::NetworkError error;
  int code;
};
constexpr ErrorCode kErrorCodes[] = {
    {QNetworkReply::OperationCanceledError, -999},          // cancelled
    {QNetworkReply::TimeoutError, -1001},                   // timed out
    {QNetworkReply::ProtocolUnknownError, -1002},           // unsupported URL
    {QNetworkReply::HostNotFoundError, -1003},              // cannot find host
    {QNetworkReply::ConnectionRefusedError, -1004},         // cannot connect to host
    {QNetworkReply::RemoteHostClosedError, -1005},          // network connection lost
    {QNetworkReply::TemporaryNetworkFailureError, -1005},   // network connection lost
    {QNetworkReply::TooManyRedirectsError, -1007},          // too many redirects
    {QNetworkReply::NetworkSessionFailedError, -1009},      // not connected to the internet
    {QNetworkReply::ProtocolFailure, -1011},                // bad server response
    {QNetworkReply::UnknownContentError, -1011},            // bad server response
    {QNetworkReply::UnknownServerError, -1011},             // bad server response
    {QNetworkReply::ProxyAuthenticationRequiredError, -1013},  // authentication required
    {QNetworkReply::InsecureRedirectError, -1022},          // insecure connection refused
    {QNetworkReply::ProxyConnectionRefusedError, -1004},
    {QNetworkReply::ProxyConnectionClosedError, -1005},
    {QNetworkReply::ProxyNotFoundError, -1003},
    {QNetworkReply::ProxyTimeoutError, -1001},
    {QNetworkReply::SslHandshakeFailedError, -1200},        // secure connection failed
};

int resultCodeFor(QNetworkReply::NetworkError error) {
  for (const auto& entry : kErrorCodes) {
    if (entry.error == error) return entry.code;
  }
  return kResultUnknown;
}

const std::string& defaultUserAgent() {
  static const std::string value = build_settings::get(build_settings::Setting::UserAgent);
  return value;
}

// QtNetwork needs an application object. The window provides one; a process without it
// (the terminal front end, tests) gets one on a parked thread of its own that lives as long
// as the process, so the calling worker thread stays free to come and go.
void ensureApplication() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (QCoreApplication::instance() != nullptr) return;
    std::mutex mutex;
    std::condition_variable created;
    bool ready = false;
    std::thread([&] {
      static int argc = 1;
      static char name[] = "lumora";
      static char* argv[] = {name, nullptr};
      new QCoreApplication(argc, argv);  // never destroyed: it lives as long as the process
      {
        // Notified under the lock: the waiter owns the condition variable and destroys it as
        // soon as it wakes.
        std::lock_guard<std::mutex> lock(mutex);
        ready = true;
        created.notify_one();
      }
      std::mutex park;
      std::condition_variable never;
      std::unique_lock<std::mutex> lock(park);
      never.wait(lock, [] { return false; });
    }).detach();
    std::unique_lock<std::mutex> lock(mutex);
    created.wait(lock, [&] { return ready; });
  });
}

void appendDetail(std::string& text, const std::string& detail) {
  if (!text.empty()) text += " | ";
  text += detail;
}

// The target file. The reply's bytes are read straight into one large buffer that goes to the
// file in big writes: one copy in user space, few system calls, whatever size readyRead hands
// out. Every byte the file takes is hashed on its way out, so the checks after the transfer
// need not read the file again.
// What the URL session's delegate keeps: one transfer's file, counters and outcome.
class Transfer {
 public:
  Transfer(PackageFile& file, std::function<void(double)> progress, std::atomic<bool>& stop, long long fileSize,
           bool checkCertificate, int& errorCode, std::string& debug)
      : file_(file), callback_(std::move(progress)), stop_(stop), fileSize_(fileSize),
        checkCertificate_(checkCertificate), errorCode_(errorCode), debug_(debug) {}

  void run(QNetworkAccessManager& manager, const QNetworkRequest& request) {
    QEventLoop loop;
    reply_ = manager.get(request);
    reply_->setReadBufferSize(kReadBufferBytes);
    QObject::connect(reply_, &QNetworkReply::sslErrors, [this](const QList<QSslError>&) { onSslErrors(); });
    QObject::connect(reply_, &QNetworkReply::metaDataChanged, [this] { onResponse(true); });
    QObject::connect(reply_, &QNetworkReply::readyRead, [this] { onData(); });
    QObject::connect(reply_, &QNetworkReply::finished, &loop, [this, &loop] {
      onFinished();
      loop.quit();
    });
    // An inactivity limit, not an overall one: a slow but moving transfer may take its time.
    // Activity is stamped per event and checked with the stop flag, not timed per chunk.
    QObject::connect(reply_, &QNetworkReply::downloadProgress, [this] { lastActivity_ = Clock::now(); });
    QObject::connect(reply_, &QNetworkReply::encrypted, [this] { lastActivity_ = Clock::now(); });
    const auto stallLimit = transfer_limits::stallTimeout();
    lastActivity_ = Clock::now();
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [this, stallLimit] {
      if (finished_) return;
      if (stop_.load()) {
        reply_->abort();
      } else if (Clock::now() - lastActivity_ >= stallLimit) {
        timedOut_ = true;
        reply_->abort();
      }
    });
    poll.start(kStopPollMs);
    if (!finished_) loop.exec();
    poll.stop();
    delete reply_;
    reply_ = nullptr;
  }

  bool succeeded() const { return succeeded_; }
  // The proxy turned the request away before any answer came, so another route may carry it.
  bool refusedByProxy() const { return refusedByProxy_; }
  void fail(int code, const std::string& detail) {
    if (!recorded()) errorCode_ = code;
    appendDetail(debug_, detail);
  }

 private:
  bool recorded() const { return errorCode_ != 0 && errorCode_ != kResultUnknown; }

  // Only reached with verification on: without it the peer is not checked at all.
  void onSslErrors() {
    if (!checkCertificate_) return;
    fail(kResultUntrustedCertificate, "server certificate not trusted by pinned CA");
  }

  // Accepts a 2xx response; anything else is recorded and, while it runs, cancelled.
  void onResponse(bool cancelOnFailure) {
    if (accepted_ || rejected_) return;
    const QVariant statusValue = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!statusValue.isValid()) return;
    const int status = statusValue.toInt();
    // Qt follows redirects itself; the response that counts is the one after them. A redirect
    // Qt refuses to follow ends the reply with an error of its own.
    if (status >= 300 && status <= 399 && reply_->hasRawHeader("Location")) return;
    if (status >= 200 && status <= 299) {
      const QVariant length = reply_->header(QNetworkRequest::ContentLengthHeader);
      const qint64 announced = length.isValid() ? length.toLongLong() : 0;
      expectedBytes_ = announced >= 1 ? announced : 0;
      accepted_ = true;
      if (fileSize_ > 0 && expectedBytes_ > fileSize_) failTooLong();
      return;
    }
    rejected_ = true;
    errorCode_ = status;
    debug_ += "HTTP Error: " + std::to_string(status);
    if (cancelOnFailure) reply_->abort();
  }

  void onData() { drain(true); }

  void drain(bool honourStop) {
    if (honourStop && stop_.load()) {
      reply_->abort();
      return;
    }
    if (tooLong_) return;
    if (!accepted_) onResponse(true);
    if (!accepted_) return;
    bool wrote = false;
    for (;;) {
      std::size_t size = 0;
      char* room = file_.room(size);
      if (room == nullptr) {
        failWrite();
        return;
      }
      const qint64 got = reply_->read(room, static_cast<qint64>(size));
      if (got <= 0) break;
      if (fileSize_ > 0 && downloadedBytes_ + got > fileSize_) {
        failTooLong();  // what was read past the package never leaves the buffer
        return;
      }
      file_.commit(static_cast<std::size_t>(got));
      downloadedBytes_ += got;
      wrote = true;
    }
    if (wrote) reportProgress();
  }

  // More than the package: the transfer ends at once, with a cause of its own.
  void failTooLong() {
    errorCode_ = kResultTooLarge;
    debug_ += "the answer passed the expected size of " + std::to_string(fileSize_) + " bytes";
    tooLong_ = true;
    file_.markFailed();
    reply_->abort();
  }

  void failWrite() {
    errorCode_ = kResultWriteFailed;
    debug_ += "write file failed";
    writeFailed_ = true;
    file_.markFailed();
    reply_->abort();
  }

  void reportProgress() {
    const long long total = expectedBytes_ >= 1 ? expectedBytes_ : fileSize_;
    if (!callback_ || total <= 0 || downloadedBytes_ > total) return;
    callback_(static_cast<double>(static_cast<std::int64_t>(downloadedBytes_) * 100 / total));
  }

  void onFinished() {
    finished_ = true;
    if (!accepted_) onResponse(false);
    refusedByProxy_ = isProxyRefusal(reply_->error()) && !accepted_ && !rejected_ && downloadedBytes_ == 0 &&
                      !stop_.load() && !timedOut_;
    if (reply_->error() == QNetworkReply::NoError && accepted_ && !writeFailed_ && !tooLong_) {
      drain(false);  // whatever arrived with the end of the reply
      if (!writeFailed_) {
        succeeded_ = true;
        errorCode_ = 0;
        return;
      }
    }
    std::string description = reply_->error() != QNetworkReply::NoError ? reply_->errorString().toStdString() : "";
    if (stop_.load()) {
      errorCode_ = kResultCancelled;
      debug_ += "download cancelled";
    } else if (timedOut_) {
      if (!recorded()) errorCode_ = resultCodeFor(QNetworkReply::TimeoutError);
      description = "The request timed out.";
    } else if (!recorded()) {
      errorCode_ = reply_->error() == QNetworkReply::NoError ? kResultUnknown : resultCodeFor(reply_->error());
    }
    if (!description.empty()) appendDetail(debug_, description);
  }

  PackageFile& file_;
  std::function<void(double)> callback_;
  std::atomic<bool>& stop_;
  long long fileSize_;
  bool checkCertificate_;
  int& errorCode_;
  std::string& debug_;
  QNetworkReply* reply_ = nullptr;
  Clock::time_point lastActivity_;
  long long expectedBytes_ = 0;
  long long downloadedBytes_ = 0;
  bool accepted_ = false;
  bool rejected_ = false;
  bool writeFailed_ = false;
  bool tooLong_ = false;
  bool finished_ = false;
  bool timedOut_ = false;
  bool succeeded_ = false;
  bool refusedByProxy_ = false;
};

// `anchors` are the only trust when verifyPeer is set; without it the peer goes unchecked.
QNetworkRequest makeRequest(const QUrl& url, bool verifyPeer, const QList<QSslCertificate>& anchors,
                            bool useFallbackUserAgent, const std::string& userAgent) {
  QNetworkRequest request(url);
  const std::string& agent =
      useFallbackUserAgent ? std::string(kFallbackUserAgent) : (userAgent.empty() ? defaultUserAgent() : userAgent);
  request.setRawHeader("User-Agent", QByteArray::fromStdString(agent));
  request.setRawHeader("Accept", "application/octet-stream, */*");
  request.setRawHeader("Connection", "Keep-Alive");
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  if (verifyPeer) {
    tls.setCaCertificates(anchors);  // the pinned anchors only, no system roots
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
  } else {
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
  }
  request.setSslConfiguration(tls);
  return request;
}

// Each route in turn until one carries the request. A route is left only when its proxy
// turned the request away before the answer began, so no byte is fetched twice and the file
// is still empty for the next one.
bool transferOverRoutes(const QUrl& target, const QNetworkRequest& request, PackageFile& file,
                        const std::function<void(double)>& progress, std::atomic<bool>& stopDownload,
                        long long expectedSize, bool verifyPeer, int& resultCode, std::string& errorText) {
  QList<QNetworkProxy> routes;
  switch (lookupProxyRoutes(target, stopDownload, routes)) {
    case ProxyLookup::Found:
      break;
    case ProxyLookup::Stopped:
      resultCode = kResultCancelled;
      errorText = "download cancelled";
      return false;
    case ProxyLookup::TimedOut:
      resultCode = resultCodeFor(QNetworkReply::TimeoutError);
      errorText = "The request timed out. (proxy lookup)";
      return false;
  }
  for (qsizetype i = 0; i < routes.size(); ++i) {
    resultCode = kResultUnknown;
    errorText.clear();
    Transfer transfer(file, progress, stopDownload, expectedSize, verifyPeer, resultCode, errorText);
    QNetworkAccessManager manager;  // a fresh, in-memory session: no cookies or cache survive it
    manager.setProxy(routes[i]);
    transfer.run(manager, request);
    if (transfer.succeeded()) return true;
    if (i + 1 == routes.size() || !transfer.refusedByProxy()) return false;
    VLOG_WARN("%s did not carry the request (%d, %s), trying %s", describeRoute(routes[i]).c_str(), resultCode,
              errorText.c_str(), describeRoute(routes[i + 1]).c_str());
  }
  return false;
}

bool isWebScheme(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return scheme == QLatin1String("https") || scheme == QLatin1String("http");
}

// False, with the outcome saying why, for a URL this transport does not fetch.
bool acceptTarget(const QUrl& target, transfer::Outcome& outcome) {
  if (!target.isValid()) {
    outcome.errorText = "invalid URL";
    outcome.resultCode = kResultInvalidUrl;
    return false;
  }
  if (!isWebScheme(target)) {
    // Only the web: a configured URL must not reach local files.
    outcome.errorText = "unsupported URL";
    outcome.resultCode = resultCodeFor(QNetworkReply::ProtocolUnknownError);
    return false;
  }
  return true;
}

// The transfer into the open `file`, trusting only the pinned anchors when the peer is checked.
bool transferInto(PackageFile& file, const QUrl& target, const transfer::Request& asked,
                  std::atomic<bool>& stopDownload, transfer::Outcome& outcome) {
  const QList<QSslCertificate> anchors =
      asked.verifyPeer ? pinned_trust::qtCertificates() : QList<QSslCertificate>();
  if (asked.verifyPeer && anchors.isEmpty()) {
    // No anchor can vouch for any server.
    Transfer(file, asked.progress, stopDownload, asked.expectedSize, asked.verifyPeer, outcome.resultCode,
             outcome.errorText)
        .fail(kResultUntrustedCertificate, "server certificate not trusted by pinned CA");
    return false;
  }
  const QNetworkRequest request =
      makeRequest(target, asked.verifyPeer, anchors, asked.useFallbackUserAgent, asked.userAgent);
  return transferOverRoutes(target, request, file, asked.progress, stopDownload, asked.expectedSize,
                            asked.verifyPeer, outcome.resultCode, outcome.errorText);
}

// Writes out the rest of the buffer and closes the file. A transfer counts only when every byte
// reached the file; only then is its digest remembered.
bool finishFile(PackageFile& file, const std::string& filePath, bool succeeded, transfer::Outcome& outcome) {
  const bool written = file.flush();
  if (written && succeeded) file.rememberDigest(filePath);
  if (!(file.close() && written) && succeeded) {
    file_helper::forgetFileDigest(filePath);
    outcome.resultCode = kResultWriteFailed;
    appendDetail(outcome.errorText, "write file failed");
    return false;
  }
  return succeeded;
}

bool downloadUnmasked(const transfer::Request& asked, std::atomic<bool>& stopDownload, transfer::Outcome& outcome,
                      file_helper::DeleteFileMode deleteMode) {
  outcome.resultCode = kResultUnknown;
  outcome.errorText.clear();
  if (asked.url.empty()) {
    outcome.errorText = "URL is empty";
    return false;
  }
  ensureApplication();
  const QUrl target(QString::fromStdString(asked.url), QUrl::StrictMode);
  if (!acceptTarget(target, outcome)) return false;
  // This transport never resumes: a new file takes the place of whatever is at the name.
  PackageFile file(kFileBufferBytes);
  if (!file.open(asked.filePath, false)) {
    outcome.errorText = "Failed to open file for writing: " + asked.filePath;
    outcome.resultCode = kResultOpenFailed;
    return false;
  }
  const bool transferred = transferInto(file, target, asked, stopDownload, outcome);
  if (finishFile(file, asked.filePath, transferred, outcome)) return true;
  file_helper::deleteFile(asked.filePath, deleteMode);
  return false;
}

}  // namespace

const char* phaseName(bool useFallbackUserAgent) {
  return useFallbackUserAgent ? "NSURLSession fallback-UA" : "NSURLSession";
}

transfer::Outcome download(const transfer::Request& request, std::atomic<bool>& stopDownload,
                           file_helper::DeleteFileMode deleteMode) {
  transfer::Outcome outcome;
  outcome.delivered = downloadUnmasked(request, stopDownload, outcome, deleteMode);
  // Qt's error texts may quote a URL or a proxy with its credentials.
  outcome.errorText = secret_mask::mask(outcome.errorText);
  return outcome;
}

}  // namespace platform_http_downloader
