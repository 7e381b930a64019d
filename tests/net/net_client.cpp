/*
 * Makes one HTTP request with curl, using options chosen by the test, and returns the curl code,
 * status, body and raw header text. Failures are reported through the result, so tests can also
 * examine transfers that are meant to go wrong.
 */
#include "net_client.h"

#include <strings.h>

#include <sstream>

#include "net/request.h"
#include "support/dev_server_fixture.h"

namespace net_test {

// Keeps the last match, so after redirects the final response wins. A missing header and an empty
// one both give "".
std::string FetchResult::header(const std::string& name) const {
  std::istringstream lines(headers);
  std::string line, value;
  while (std::getline(lines, line)) {
    // The length test guards the index that follows, and the colon test stops "Content" from
    // matching "Content-Type".
    if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
        line[name.size()] == ':') {
      value = line.substr(name.size() + 1);
      while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
    }
  }
  return value;
}

FetchResult fetch(const std::string& url, const FetchOptions& options) {
  request::ensureCurlGlobalInit();
  FetchResult result;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const auto& header : options.headers) headers = curl_slist_append(headers, header.c_str());
  const std::string ca = options.caFile.empty() ? test_support::pkiFile("tls-ca.pem") : options.caFile;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  // Clears the default certificate directory, so the peer is checked against the CA file alone.
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options.timeoutMs);
  if (options.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // curl does not copy the body, so options.body has to outlive the transfer. The explicit size
    // lets it contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(options.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, options.body.data());
  } else if (options.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, options.method.c_str());
  }
  // A negative limit leaves redirects unfollowed; 0 turns following on but makes the first
  // redirect an error.
  if (options.maxRedirects >= 0) {
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, options.maxRedirects);
  }
  // TLS 1.2 needs a maximum as well, since the plain version value only sets the lowest one
  // allowed.
  if (options.tls12Only) curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2 | CURL_SSLVERSION_MAX_TLSv1_2);
  if (options.tls13Only) curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_3);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, request::requestCallback);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, request::requestCallback);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.headers);
  result.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  curl_easy_cleanup(curl);
  // curl keeps only a pointer to this list, so it is freed after the handle.
  curl_slist_free_all(headers);
  return result;
}

}  // namespace net_test
