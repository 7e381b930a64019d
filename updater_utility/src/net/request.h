// request: the program's small synchronous HTTPS client on top of libcurl.
//
// Every call blocks the calling thread until the exchange ends or times out (5 s to connect,
// 10 s in all), creates and destroys its own easy handle and trusts only the pinned CA bundle.
// Failures come back as values; nothing throws.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace request {

// One JSON request to a configuration service.
struct JsonPost {
  std::string url;
  std::string body;
  std::string userAgent;    // sent when not empty
  bool dnsFallback = true;  // retry a name-resolution failure through DNS over HTTPS
  // Once set (from any thread) the request ends within curl_stop::kTurn, DNS fallback and TLS
  // retry included, with error code 42 (CURLE_ABORTED_BY_CALLBACK). Null: never.
  const std::atomic<bool>* stop = nullptr;
};

// How it went.
struct JsonAnswer {
  std::string body;           // the answer's body when it had a 2xx status; empty otherwise
  // 0; 3 for an empty URL, 2 when libcurl gave no handle; the libcurl code of the last attempt;
  // or the HTTP status of an answer outside 200..299 (a redirect is not followed).
  int errorCode = 0;
  int dnsFallbackResult = 0;  // 1 once DNS over HTTPS was tried
  int osError = 0;            // the system's error of a failed connect, or 0
};

// POSTs the body as JSON, asking for JSON in any encoding libcurl can decode. A failure is
// logged with libcurl's account of it. A receive error (56) is retried exactly once restricted
// to TLS 1.2.
JsonAnswer requestUrl(const JsonPost& post);

// Uploads a multipart form: `data` as the text part "data", and the file at `filePath` as the
// part "file" when that path names a regular file. True on a 2xx answer.
bool requestMultipart(const std::string& url, const std::string& data, const std::string& filePath);
// The same within `timeLimit` in all (connecting included, which gets at most its usual 5 s).
bool requestMultipart(const std::string& url, const std::string& data, const std::string& filePath,
                      std::chrono::milliseconds timeLimit);

// libcurl write callback: appends to the std::string that `userdata` points to.
std::size_t requestCallback(void* data, std::size_t size, std::size_t count, void* userdata);

// A libcurl easy handle for exchanges with `url`, freed with the object: the web only (http and
// https, redirects included), the program's signal-free settings, and with verifyPeer the
// pinned CA bundle as the only trust anchors, peer and host checked (pinned_trust.h); without
// anchors every exchange fails with `noAnchors`. Null when libcurl gave no handle.
class EasyHandle {
 public:
  EasyHandle(const std::string& url, bool verifyPeer, CURLcode noAnchors);
  ~EasyHandle();
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;
  CURL* get() const { return curl_; }
  explicit operator bool() const { return curl_ != nullptr; }

 private:
  CURL* curl_;
};

// curl_global_init(CURL_GLOBAL_ALL), once per process. Thread-safe.
void ensureCurlGlobalInit();

}  // namespace request

namespace curl_diagnostics {
// "curl_detail{...}": timings and the peer address of a finished transfer; empty for null.
std::string collectFailure(void* curl);
}  // namespace curl_diagnostics
