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

struct UrlRequestOptions {
  bool acceptJson = false;          // "Accept: application/json"
  std::string userAgent;            // sent when not empty
  bool followRedirects = false;     // otherwise a 3xx answer is an HTTP failure
  std::int64_t maxRedirects = 0;    // only with followRedirects
  bool acceptEncoding = false;      // offer every encoding libcurl can decode
  bool httpStatusAsError = false;   // a status outside 200..299 becomes the error code
  bool reportSetupErrors = false;   // empty URL -> 3, no handle -> 2
  bool logFailure = false;          // error buffer and a failure line in the log
  bool dnsFallback = true;          // retry a name-resolution failure through DNS over HTTPS
  int* dnsFallbackResult = nullptr; // set to 0 at the start, to 1 once DNS over HTTPS was tried
  // Once set (from any thread) the request ends within curl_stop::kTurn, DNS fallback and TLS
  // retry included, with error code 42 (CURLE_ABORTED_BY_CALLBACK). Null: never.
  const std::atomic<bool>* stop = nullptr;
  int* osError = nullptr;           // when not null: the system's error of a failed connect, or 0
};

// POSTs `body` as JSON to `url`. Returns the response body when the transfer completed with a
// 2xx status, otherwise an empty string. `errorCode` receives 0, the libcurl code of the last
// attempt, or (with httpStatusAsError) the HTTP status; see UrlRequestOptions for 2 and 3.
// A receive error (56) is retried exactly once restricted to TLS 1.2.
std::string requestUrl(const std::string& url, const std::string& body, int& errorCode,
                       const UrlRequestOptions& options);

// Uploads a multipart form: `data` as the text part "data", and the file at `filePath` as the
// part "file" when that path names a regular file. True on a 2xx answer.
bool requestMultipart(const std::string& url, const std::string& data, const std::string& filePath);
// The same within `timeLimit` in all (connecting included, which gets at most its usual 5 s).
bool requestMultipart(const std::string& url, const std::string& data, const std::string& filePath,
                      std::chrono::milliseconds timeLimit);

// libcurl write callback: appends to the std::string that `userdata` points to.
std::size_t requestCallback(void* data, std::size_t size, std::size_t count, void* userdata);

// Makes the pinned CA bundle the only trust anchors, with peer and host verification
// (pinned_trust.h). Without anchors a request fails with CURLE_SSL_CACERT_BADFILE (77).
void applyHttpsOptions(void* curl);

// curl_global_init(CURL_GLOBAL_ALL), once per process. Thread-safe.
void ensureCurlGlobalInit();

}  // namespace request

namespace curl_diagnostics {
// "curl_detail{...}": timings and the peer address of a finished transfer; empty for null.
std::string collectFailure(void* curl);
}  // namespace curl_diagnostics
