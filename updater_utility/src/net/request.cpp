#include "net/request.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "log/logger.h"
#include "log/secret_mask.h"
#include "net/curl_stop.h"
#include "net/dns_fallback.h"
#include "net/pinned_trust.h"

namespace curl_diagnostics {

// Call it after the transfer and before the handle is cleaned up or reused: the values, and the
// memory behind primaryIp, belong to the handle. libcurl counts each time in seconds from the
// start of the transfer, so connect=0.120 with dns=0.100 means that connecting itself took 0.020.
std::string collectFailure(void* curl) {
  if (curl == nullptr) return {};
  long osError = 0;
  char* primaryIp = nullptr;
  long primaryPort = 0;
  long proxyStatus = 0;
  double dns = 0.0, connect = 0.0, tls = 0.0, firstByte = 0.0, total = 0.0;
  curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osError);
  curl_easy_getinfo(curl, CURLINFO_PRIMARY_IP, &primaryIp);
  curl_easy_getinfo(curl, CURLINFO_PRIMARY_PORT, &primaryPort);
  curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &proxyStatus);
  curl_easy_getinfo(curl, CURLINFO_NAMELOOKUP_TIME, &dns);
  curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME, &connect);
  curl_easy_getinfo(curl, CURLINFO_APPCONNECT_TIME, &tls);
  curl_easy_getinfo(curl, CURLINFO_STARTTRANSFER_TIME, &firstByte);
  curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME, &total);
  char buffer[512];
  std::snprintf(buffer, sizeof buffer,
                "curl_detail{os_error=%ld,primary_ip=%s,primary_port=%ld,proxy_status=%ld,dns=%.3f,"
                "connect=%.3f,tls=%.3f,first_byte=%.3f,total=%.3f}",
                osError, primaryIp ? primaryIp : "", primaryPort, proxyStatus, dns, connect, tls, firstByte,
                total);
  return buffer;
}

}  // namespace curl_diagnostics

namespace request {
namespace {

std::once_flag g_curl_init_flag;

constexpr long kConnectTimeoutSeconds = 5;
constexpr long kTotalTimeoutSeconds = 10;

// stat follows symbolic links, so a link to a regular file passes, while a directory, a pipe or a
// missing path does not.
bool isRegularFile(const std::string& path) {
  struct stat info {};
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// The body as a JSON POST; the handle points into the returned list until it is freed.
HeaderList setJsonPost(CURL* curl, const JsonPost& post) {
  HeaderList headers(curl_slist_append(nullptr, "Content-Type: application/json"), curl_slist_free_all);
  headers.reset(curl_slist_append(headers.release(), "Accept: application/json"));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post.body.size()));
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post.body.data());
  return headers;
}

// The error text, the user agent, the time limits and any encoding libcurl decodes.
void setExchangeOptions(CURL* curl, const JsonPost& post, char (&errorBuffer)[CURL_ERROR_SIZE]) {
  std::memset(errorBuffer, 0, sizeof errorBuffer);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  if (!post.userAgent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, post.userAgent.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTotalTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
}

// The exchange with its fallbacks: DNS over HTTPS when allowed, then TLS 1.2 once. Each retry
// starts the response afresh.
CURLcode performWithFallbacks(CURL* curl, const JsonPost& post, std::string& response, int& dnsFallbackResult) {
  const std::atomic<bool>* stop = post.stop;
  CURLcode code = curl_stop::perform(curl, stop);
  if (post.dnsFallback) {
    const auto perform = [curl, stop] { return curl_stop::perform(curl, stop); };
    const auto beforeRetry = [&response] { response.clear(); };
    code = dns_fallback::retry(curl, code, post.url, "requestUrl", perform, beforeRetry, &dnsFallbackResult);
  }

  // Some middleboxes break TLS 1.3 sessions mid-stream; one more try pinned to TLS 1.2.
  if (code == CURLE_RECV_ERROR && !(stop && stop->load())) {
    VLOG_WARN("requestUrl receive failed after existing fallbacks; retrying once with TLS 1.2 only");
    response.clear();
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2 | CURL_SSLVERSION_MAX_TLSv1_2);
    code = curl_stop::perform(curl, stop);
  }
  return code;
}

// The answer from the last attempt's code and status: the body of a 2xx, otherwise the error
// code and a log line with libcurl's account of the failure.
void readAnswer(CURL* curl, const JsonPost& post, CURLcode code, std::string& response, const char* errorBuffer,
                JsonAnswer& answer) {
  answer.errorCode = code;
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  long osError = 0;
  curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osError);
  answer.osError = static_cast<int>(osError);
  if (code == CURLE_OK && status >= 200 && status <= 299) {
    answer.body = std::move(response);
    return;
  }
  if (code == CURLE_OK && status > 0) answer.errorCode = static_cast<int>(status);
  const std::string detail = code != CURLE_OK ? curl_diagnostics::collectFailure(curl) : std::string();
  VLOG_ERROR("requestUrl failed, url=%s, curl=%d(%s), http=%ld, error=%s, response=%s, %s", post.url.c_str(),
             static_cast<int>(code), curl_easy_strerror(code), status, errorBuffer, response.c_str(), detail.c_str());
}

}  // namespace

void ensureCurlGlobalInit() {
  // A thread that arrives during the first call waits here until it has finished, so no handle is
  // created on a half-initialised library.
  std::call_once(g_curl_init_flag, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

std::size_t requestCallback(void* data, std::size_t size, std::size_t count, void* userdata) {
  const std::size_t bytes = size * count;
  if (userdata != nullptr && bytes > 0) static_cast<std::string*>(userdata)->append(static_cast<char*>(data), bytes);
  // libcurl takes a count other than the one it offered as a write error and ends the transfer, so
  // the full count is returned even when there is no string to fill.
  return bytes;
}

EasyHandle::EasyHandle(const std::string& url, bool verifyPeer, CURLcode noAnchors) {
  ensureCurlGlobalInit();
  curl_ = curl_easy_init();
  // The object stays null here, so callers test it before they use get().
  if (curl_ == nullptr) return;
  curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
  // Only the web: a configured or redirected URL must not reach local files or other schemes.
  curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
  if (verifyPeer) {
    pinned_trust::requirePinnedPeer(curl_, noAnchors);
  } else {
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 0L);
  }
}

EasyHandle::~EasyHandle() {
  if (curl_ != nullptr) curl_easy_cleanup(curl_);
}

JsonAnswer requestUrl(const JsonPost& post) {
  JsonAnswer answer;
  if (post.url.empty()) {
    VLOG_INFO("requestUrl url is empty");
    answer.errorCode = CURLE_URL_MALFORMAT;
    return answer;
  }
  // Without anchors a request fails as an unreadable CA file would: the code telemetry knows.
  EasyHandle handle(post.url, true, CURLE_SSL_CACERT_BADFILE);
  if (!handle) {
    answer.errorCode = CURLE_FAILED_INIT;
    return answer;
  }
  CURL* curl = handle.get();
  const HeaderList headers = setJsonPost(curl, post);
  char errorBuffer[CURL_ERROR_SIZE];
  setExchangeOptions(curl, post, errorBuffer);
  std::string response;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, requestCallback);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);

  const CURLcode code = performWithFallbacks(curl, post, response, answer.dnsFallbackResult);
  readAnswer(curl, post, code, response, errorBuffer, answer);
  return answer;
}

bool requestMultipart(const std::string& url, const std::string& data, const std::string& filePath) {
  return requestMultipart(url, data, filePath, std::chrono::seconds(kTotalTimeoutSeconds));
}

bool requestMultipart(const std::string& url, const std::string& data, const std::string& filePath,
                      std::chrono::milliseconds timeLimit) {
  EasyHandle handle(url, true, CURLE_SSL_CACERT_BADFILE);
  if (!handle) {
    VLOG_ERROR("curl_easy_init failed!");
    return false;
  }
  CURL* curl = handle.get();
  // The form is freed by hand on both ways out after the transfer; a new early return has to free
  // it too.
  curl_mime* form = curl_mime_init(curl);
  curl_mimepart* dataPart = curl_mime_addpart(form);
  curl_mime_name(dataPart, "data");
  // The record may quote an error text or a URL; the log file part is masked line by line
  // as it is written.
  const std::string masked = secret_mask::mask(data);
  // libcurl copies the text into the part, so the masked string need not outlive this call.
  curl_mime_data(dataPart, masked.c_str(), CURL_ZERO_TERMINATED);
  curl_mime_type(dataPart, "text/plain");
  // Only a regular file: anything else would fail the whole upload and lose the record too.
  if (isRegularFile(filePath)) {
    curl_mimepart* filePart = curl_mime_addpart(form);
    curl_mime_name(filePart, "file");
    // Only the path is taken now; the content is read while the form is sent, so the file has to
    // stay in place until the transfer ends.
    curl_mime_filedata(filePart, filePath.c_str());
  }

  std::string answer;
  curl_easy_setopt(curl, CURLOPT_MIMEPOST, form);
  // Without a write callback libcurl would print the answer to standard output. The collected text
  // is not used.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, requestCallback);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  // At least 1 ms, because libcurl reads 0 as no limit. A limit of 2000 gives 2000 for connecting
  // as well; 10000 gives min(10000, 5000) = 5000.
  const long limitMs = static_cast<long>(std::max<long long>(timeLimit.count(), 1));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::min(limitMs, kConnectTimeoutSeconds * 1000));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, limitMs);

  // Runs without a stop flag, so only the time limits can cut an upload short.
  const CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) {
    VLOG_ERROR("curl_easy_perform() failed: %s", curl_easy_strerror(code));
    curl_mime_free(form);
    return false;
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_mime_free(form);
  return status >= 200 && status <= 299;
}

}  // namespace request
