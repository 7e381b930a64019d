#include "net/downloader.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

#include "build_settings.h"
#include "log/logger.h"
#include "log/secret_mask.h"
#include "net/curl_stop.h"
#include "net/dns_fallback.h"
#include "net/package_file.h"
#include "net/platform_http_downloader.h"
#include "net/request.h"
#include "net/transfer_limits.h"

namespace {

constexpr long kConnectTimeoutSeconds = 15;
constexpr long kLowSpeedLimitBytesPerSecond = 1;
constexpr long kMaxRedirects = 4;
// Large receive and file buffers keep reads, writes and callbacks per megabyte few. The file
// buffer stays small enough to be copied through while still in cache; a larger one measured
// slower.
constexpr long kReceiveBufferBytes = 256 * 1024;
constexpr std::size_t kFileBufferBytes = 256 * 1024;

const std::string& defaultUserAgent() {
  static const std::string value = build_settings::get(build_settings::Setting::UserAgent);
  return value;
}

struct ProgressContext {
  std::function<void(double)> progress;
  const Downloader* downloader = nullptr;
  long long expectedSize = 0;
};

// Where the body goes. A 2xx body is the package: into the file, as long as the file stays
// within the expected size (a resumed transfer counts what it kept). The body of any other
// answer is never the package and goes nowhere; it may not pass that size either. Past it the
// transfer ends, before the byte that would have passed it is written.
struct BodySink {
  PackageFile* file = nullptr;
  CURL* curl = nullptr;
  long long limit = 0;  // the expected size; 0 or less: none
  unsigned long long discarded = 0;
  bool tooLong = false;
};

std::size_t writeFileCallback(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto* sink = static_cast<BodySink*>(userdata);
  const unsigned long long bytes = static_cast<unsigned long long>(size) * count;
  long status = 0;
  curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
  const bool package = status >= 200 && status <= 299;
  const unsigned long long after = (package ? sink->file->currentSize() : sink->discarded) + bytes;
  // A short count makes libcurl end the transfer with CURLE_WRITE_ERROR.
  if (sink->limit > 0 && after > static_cast<unsigned long long>(sink->limit)) {
    sink->tooLong = true;
    return 0;
  }
  if (!package) {
    sink->discarded = after;
    return size * count;
  }
  return sink->file->write(data, static_cast<std::size_t>(bytes)) ? size * count : 0;
}

int curlProgressCallback(void* clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t /*ultotal*/,
                         curl_off_t /*ulnow*/) {
  const auto* context = static_cast<const ProgressContext*>(clientp);
  if (context == nullptr || context->downloader == nullptr) return 0;
  if (context->downloader->isStopRequested()) return 1;
  if (!context->progress || dltotal <= 0) return 0;
  // A resumed transfer announces only the rest; its percentages would mislead.
  if (dltotal < context->expectedSize) return 0;
  const std::int64_t percent = static_cast<std::int64_t>(dlnow) * 100 / static_cast<std::int64_t>(dltotal);
  context->progress(static_cast<double>(percent));
  return 0;
}

int debugCallback(CURL* /*handle*/, curl_infotype type, char* data, std::size_t size, void* userdata) {
  if (type == CURLINFO_TEXT && userdata != nullptr) static_cast<std::string*>(userdata)->append(data, size);
  return 0;
}

void applyTransferOptions(CURL* curl, const Downloader::Request& request, long long existingSize, BodySink* sink,
                          ProgressContext* context, std::string* infoText) {
  if (existingSize > 0) curl_easy_setopt(curl, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(existingSize));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeFileCallback);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, sink);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  const std::string& userAgent = request.userAgent.empty() ? defaultUserAgent() : request.userAgent;
  curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent.c_str());
  // TLS 1.0 and 1.1 are never offered.
  curl_easy_setopt(curl, CURLOPT_SSLVERSION,
                   request.tls12Only ? (CURL_SSLVERSION_TLSv1_2 | CURL_SSLVERSION_MAX_TLSv1_2)
                                     : (CURL_SSLVERSION_TLSv1_2 | CURL_SSLVERSION_MAX_DEFAULT));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 0L);
  // A slow but moving transfer may take as long as it needs; only a stall ends it.
  const long long stallMs = transfer_limits::stallTimeout().count();
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimitBytesPerSecond);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>((stallMs + 999) / 1000));
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, curlProgressCallback);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, context);
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, debugCallback);
  curl_easy_setopt(curl, CURLOPT_DEBUGDATA, infoText);
}

bool isSuccessStatus(long status) { return status >= 200 && status <= 299; }

// How one libcurl transfer ended.
struct Transfer {
  CURLcode code = CURLE_OK;  // after the DNS fallback and the file's last write
  long status = 0;           // the HTTP status, 0 when none came
  bool stopped = false;      // a stop was requested by the time the transfer ended
  std::string infoText;      // libcurl's own account of the transfer
  std::string detail;        // the failure summary, empty on success
  long osError = 0;          // CURLINFO_OS_ERRNO

  bool delivered() const { return !stopped && code == CURLE_OK && isSuccessStatus(status); }
};

// With ExistingFilePolicy::Restart an earlier file goes; with Resume it is continued.
void applyExistingFilePolicy(const Downloader::Request& request, file_helper::DeleteFileMode mode) {
  const auto existingSize = static_cast<long long>(file_helper::getFileSize(request.filePath));
  if (existingSize <= 0) return;
  VLOG_INFO("Existing file size for resume: %lld", existingSize);
  if (request.policy == Downloader::ExistingFilePolicy::Restart) file_helper::deleteFile(request.filePath, mode);
}

CURLcode performWithDnsFallback(CURL* curl, const Downloader::Request& request, const std::atomic<bool>& stop,
                                int& dnsFallbackResult) {
  const CURLcode code = curl_stop::perform(curl, &stop);
  if (!request.dnsFallback) return code;
  const auto perform = [curl, &stop] { return curl_stop::perform(curl, &stop); };
  return dns_fallback::retry(curl, code, request.url, "startDownload", perform, [] {}, &dnsFallbackResult);
}

// Bytes still in the file's buffer are part of the body: a failed final write fails the
// transfer. Only a whole body that reached the file vouches for the digest; an error page, a
// part kept for a resume or a stopped transfer leave nothing known.
void closeTarget(PackageFile& file, const std::string& path, Transfer& transfer) {
  bool written = file.flush();
  const bool remembered = written && transfer.delivered();
  if (remembered) file.rememberDigest(path);
  written = file.close() && written;
  if (!written && remembered) file_helper::forgetFileDigest(path);
  if (!written && transfer.code == CURLE_OK) transfer.code = CURLE_WRITE_ERROR;
}

// The transfer proper, on a handle of its own, into the open file, which it closes. False
// when libcurl gave no handle.
bool perform(const Downloader::Request& request, const Downloader& owner, PackageFile& file, Transfer& transfer,
             int& dnsFallbackResult) {
  // Without anchors the handshake ends as aborted (42), as the download ladder has always seen it.
  ::request::EasyHandle handle(request.url, request.verifyPeer, CURLE_ABORTED_BY_CALLBACK);
  if (!handle) return false;
  CURL* curl = handle.get();
  ProgressContext context{request.progress, &owner, request.expectedSize};
  BodySink sink{&file, curl, request.expectedSize};
  applyTransferOptions(curl, request, file.openedSize(), &sink, &context, &transfer.infoText);
  transfer.code = performWithDnsFallback(curl, request, owner.stopFlag(), dnsFallbackResult);
  if (sink.tooLong) {
    // Its own cause, not a failed write: the server sent more than the package.
    transfer.code = CURLE_FILESIZE_EXCEEDED;
    VLOG_WARN("startDownload stopped: the answer passed the expected size of %lld bytes", request.expectedSize);
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.status);
  curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &transfer.osError);
  transfer.stopped = owner.isStopRequested();
  closeTarget(file, request.filePath, transfer);
  if (transfer.code != CURLE_OK) transfer.detail = curl_diagnostics::collectFailure(curl);
  return true;
}

// The result code of a finished transfer; its account, failure summary and failure words go
// to errorText.
int classify(const Transfer& transfer, std::string& errorText) {
  errorText += transfer.infoText;
  if (!transfer.detail.empty()) {
    if (!errorText.empty() && errorText.back() != '\n') errorText += '\n';
    errorText += transfer.detail;
    VLOG_WARN("startDownload failed: curl=%d, %s", static_cast<int>(transfer.code), transfer.detail.c_str());
  }
  if (transfer.stopped) {
    errorText += "download cancelled";
    return CURLE_ABORTED_BY_CALLBACK;
  }
  if (transfer.delivered()) return 0;
  if (transfer.code != CURLE_OK) {
    if (transfer.status > 0) errorText += "HTTP Status: " + std::to_string(transfer.status) + ",";
    errorText += std::string("Network Error: ") + curl_easy_strerror(transfer.code);
    return static_cast<int>(transfer.code);
  }
  errorText += "HTTP Error: " + std::to_string(transfer.status);
  return static_cast<int>(transfer.status);
}

// Partial bytes are worth keeping only when a later attempt will resume them and they can
// still be the start of the package.
bool keepPartialFile(Downloader::ExistingFilePolicy policy, CURLcode code, long long size, long long expected) {
  if (policy != Downloader::ExistingFilePolicy::Resume) return false;
  if (code != CURLE_PARTIAL_FILE && code != CURLE_OPERATION_TIMEDOUT && code != CURLE_RECV_ERROR) return false;
  return size > 0 && (expected <= 0 || size < expected);
}

// A delivered file stays, and so does a resumable part; a stop or an HTTP error removes it.
void keepOrDelete(const Downloader::Request& request, const Transfer& transfer, file_helper::DeleteFileMode mode) {
  if (transfer.delivered()) return;
  if (!transfer.stopped && transfer.code != CURLE_OK) {
    const auto size = static_cast<long long>(file_helper::getFileSize(request.filePath));
    if (keepPartialFile(request.policy, transfer.code, size, request.expectedSize)) {
      VLOG_WARN("Preserving partial download for retry: curl=%d, size=%lld, expected=%lld",
                static_cast<int>(transfer.code), size, request.expectedSize);
      return;
    }
  } else if (!transfer.stopped && transfer.status == 416) {
    VLOG_WARN("HTTP 416 received, deleting local partial file and waiting for outer retry");
  }
  file_helper::deleteFile(request.filePath, mode);
}

}  // namespace

Downloader::Downloader() = default;
Downloader::~Downloader() = default;

void Downloader::setDeleteFileMode(file_helper::DeleteFileMode mode) { deleteFileMode = mode; }

void Downloader::stopDownload() { stopRequested.store(true); }

bool Downloader::beginTransfer(const std::string& url, Outcome& outcome) {
  stopRequested.store(false);
  // The owner sets its own flag before ours: a stop whose store to ours was just cleared
  // above is still seen here.
  if (ownerStop && ownerStop->load()) stopRequested.store(true);
  if (url.empty()) {
    outcome.errorText = "URL is empty";
    return false;
  }
  return true;
}

Downloader::Outcome Downloader::startDownload(const Request& request) {
  Outcome outcome;
  if (!beginTransfer(request.url, outcome)) return outcome;
  applyExistingFilePolicy(request, deleteFileMode);
  // What is actually opened decides the range: a link or stray entry at the name is replaced
  // by an empty file.
  PackageFile file(kFileBufferBytes);
  if (!file.open(request.filePath, request.policy == ExistingFilePolicy::Resume)) {
    outcome.errorText = "Failed to open file for writing: " + request.filePath;
    return outcome;
  }
  Transfer transfer;
  if (!perform(request, *this, file, transfer, outcome.dnsFallbackResult)) {
    file.close();
    outcome.errorText = "Failed to initialize CURL";
    return outcome;
  }
  outcome.resultCode = classify(transfer, outcome.errorText);
  outcome.osError = static_cast<int>(transfer.osError);
  // libcurl's account names the proxy it took from the environment, credentials and all; the
  // text goes to the log and to telemetry.
  outcome.errorText = secret_mask::mask(outcome.errorText);
  keepOrDelete(request, transfer, deleteFileMode);
  outcome.delivered = transfer.delivered();
  return outcome;
}

Downloader::Outcome Downloader::startDownloadPlatformHttp(const Request& request) {
  Outcome outcome;
  if (!beginTransfer(request.url, outcome)) return outcome;
  const auto existingSize = static_cast<long long>(file_helper::getFileSize(request.filePath));
  if (existingSize > 0) {
    VLOG_INFO("%s existing local file size: %lld", platform_http_downloader::phaseName(request.useFallbackUserAgent),
              existingSize);
  }
  return platform_http_downloader::download(request, stopRequested, deleteFileMode);
}
