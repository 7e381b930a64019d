// transfer: what one download attempt asks for and how it ended, the same for both transports
// (the libcurl one in downloader.h, the QtNetwork one in platform_http_downloader.h).
#pragma once

#include <functional>
#include <string>

namespace transfer {

enum class ExistingFilePolicy : int { Resume = 0, Restart = 1 };

// One download attempt. The libcurl transport reads every field but useFallbackUserAgent;
// the QtNetwork transport ignores policy (it always starts again), tls12Only and dnsFallback.
struct Request {
  std::string url;
  std::string filePath;
  long long expectedSize = 0;            // 0 or less: no size expected
  std::function<void(double)> progress;  // percent, on the downloading thread; may be empty
  bool verifyPeer = true;                // false: the server goes unchecked
  std::string userAgent;                 // empty: the built-in one
  ExistingFilePolicy policy = ExistingFilePolicy::Resume;
  bool tls12Only = false;             // otherwise TLS 1.2 and newer
  bool dnsFallback = true;            // retry a name that does not resolve through DoH
  bool useFallbackUserAgent = false;  // QtNetwork: the fixed browser User-Agent
};

// How the attempt ended. errorText holds libcurl's account of the transfer, the failure
// summary and the failure words, in that order (the QtNetwork transport's own text there).
struct Outcome {
  bool delivered = false;     // the whole body arrived with a 2xx status
  int resultCode = -1;        // the transport's own codes: downloader.h, platform_http_downloader.h
  std::string errorText;
  int dnsFallbackResult = 0;  // 1 when DNS over HTTPS was tried
  int osError = 0;            // libcurl: the system's error of a failed connect (ECONNREFUSED, ...)
};

}  // namespace transfer
