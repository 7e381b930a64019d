// A plain libcurl client for looking at the demo server from the outside: any method, any
// CA file, no retries and no fallbacks, so a test sees exactly what the server did.
#pragma once

#include <curl/curl.h>

#include <string>
#include <vector>

namespace net_test {

struct FetchOptions {
  std::string method = "GET";
  std::string body;
  std::vector<std::string> headers;
  long timeoutMs = 10000;
  long maxRedirects = -1;          // >= 0: follow redirects up to this many
  bool tls12Only = false;
  bool tls13Only = false;
  std::string caFile;              // empty: the development TLS CA
};

struct FetchResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string headers;             // raw header block(s)
  std::string header(const std::string& name) const;  // last value of that header, or empty
};

FetchResult fetch(const std::string& url, const FetchOptions& options = {});

}  // namespace net_test
