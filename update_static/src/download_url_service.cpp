#include "download_url_service.h"

#include <sys/utsname.h>

#include <cstdint>

#include <nlohmann/json.hpp>

#include "build_settings.h"
#include "log/logger.h"
#include "net/device_id.h"
#include "net/request.h"
#include "utils/string_helper.h"

using build_settings::Setting;

namespace download_channel {
std::string current() {
  // Read once and kept for the life of the process.
  static const std::string channel = build_settings::get(Setting::Channel);
  return channel;
}
}  // namespace download_channel

namespace machine_info {

std::string archFromMachine(const std::string& machine) {
  // Everything but the two ARM names becomes "x64", including the empty string that current()
  // passes when uname fails.
  return machine == "aarch64" || machine == "arm64" ? "arm64" : "x64";
}

version_info current() {
  struct utsname name {};
  const std::string machine = uname(&name) == 0 ? name.machine : "";
  return version_info{build_settings::get(Setting::ProductId), "linux", archFromMachine(machine)};
}

}  // namespace machine_info

namespace {

constexpr int kGotNothing = 52;        // CURLE_GOT_NOTHING
constexpr int kWeirdServerReply = 8;   // CURLE_WEIRD_SERVER_REPLY
constexpr int kAbortedByStop = 42;     // CURLE_ABORTED_BY_CALLBACK

// A string, or the non-empty strings of an array, appended in order.
void appendStrings(const nlohmann::json& value, std::vector<std::string>& out) {
  // Values of other types are skipped without an error: ["a", "", 5, "b"] appends "a" and "b".
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (!text.empty()) out.push_back(text);
  } else if (value.is_array()) {
    for (const auto& element : value) {
      if (element.is_string() && !element.get_ref<const std::string&>().empty()) {
        out.push_back(element.get<std::string>());
      }
    }
  }
}

void readString(const nlohmann::json& root, const char* key, std::string& out) {
  const auto it = root.find(key);
  // A missing key or a value of another type leaves out as it was.
  if (it != root.end() && it->is_string()) out = it->get<std::string>();
}

void readConfig(const nlohmann::json& root, download_info& work) {
  if (!root.is_object()) return;
  readString(root, "version", work.version);
  if (const auto it = root.find("url"); it != root.end()) appendStrings(*it, work.urls);
  // "urls" is read only when "url" gave nothing usable, so the two lists are never mixed.
  if (work.urls.empty()) {
    if (const auto it = root.find("urls"); it != root.end()) appendStrings(*it, work.urls);
  }
  readString(root, "md5", work.md5);
  // Only a plain non-negative integer: a quoted, negative or fractional size is not a size.
  if (const auto it = root.find("size"); it != root.end() && it->is_number_unsigned()) {
    // In all other cases size stays 0, which parserResponse rejects.
    work.size = it->get<std::uint64_t>();
  }
  if (const auto it = root.find("subject"); it != root.end()) appendStrings(*it, work.subject);
  readString(root, "ua", work.ua);
}

}  // namespace

DownloadUrlService::DownloadUrlService() {
  endpoints = {build_settings::get(Setting::ConfigEndpoint1), build_settings::get(Setting::ConfigEndpoint2),
               build_settings::get(Setting::ConfigEndpoint3)};
}

DownloadUrlService::~DownloadUrlService() = default;

std::string DownloadUrlService::requestBody(const version_info& info, const std::string& channel,
                                            const std::string& deviceId) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["platform"] = info.platform;
  body["arch"] = info.arch;
  body["product"] = info.product;
  body["channel"] = channel;
  // Without an id the key is left out rather than sent empty.
  if (!deviceId.empty()) body["device_id"] = deviceId;
  // With the replace handler, invalid UTF-8 in a value becomes a replacement character; the
  // default handler would throw.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

download_info DownloadUrlService::getDownloadUrl(const version_info& info, bool allowDnsFallback) {
  download_info record;
  const std::string deviceId = device_id::getStableDeviceId();
  // Stays 0 while no endpoint used the DNS fallback, becomes 3 when one used it and still gave no
  // configuration, and otherwise takes the result of the endpoint that succeeded. If endpoint 1
  // uses it and fails, and endpoint 2 succeeds without it, the caller gets 3.
  int summary = 0;
  bool dnsFallback = allowDnsFallback;

  for (const auto& endpoint : endpoints) {
    if (stop && stop->load()) {
      record.errorCode = kAbortedByStop;
      break;
    }
    const std::string body = requestBody(info, download_channel::current(), deviceId);
    VLOG_INFO("req_str: %s", body.c_str());

    request::JsonPost post;
    post.url = endpoint;
    post.body = body;
    post.userAgent = build_settings::get(Setting::UserAgent);
    post.dnsFallback = dnsFallback;
    post.stop = stop;
    const request::JsonAnswer answer = request::requestUrl(post);
    const std::string& response = answer.body;
    const int attemptDnsResult = answer.dnsFallbackResult;
    record.errorCode = answer.errorCode;
    record.endpoint = endpoint;
    record.osError = answer.osError;
    // One DNS-over-HTTPS attempt per call is enough: later endpoints go without it.
    if (attemptDnsResult != 0) dnsFallback = false;
    VLOG_INFO("configJson: %s", response.c_str());

    if (record.errorCode != 0) {
      if (attemptDnsResult != 0) summary = 3;
      // The error stays in the record until the next endpoint overwrites it, so the last one's
      // error is what the caller sees.
      continue;
    }
    if (response.empty()) {
      if (attemptDnsResult != 0) summary = 3;
      record.errorCode = kGotNothing;
      continue;
    }
    if (parserResponse(response, record)) {
      if (attemptDnsResult != 0) summary = attemptDnsResult;
      // Has to follow parserResponse, which replaces the whole record.
      record.dnsFallbackResult = summary;
      return record;
    }
    if (attemptDnsResult != 0) summary = 3;
    record.errorCode = kWeirdServerReply;
    // parserResponse has cleared the record, so the endpoint is written again for the failure
    // report.
    record.endpoint = endpoint;
  }
  record.dnsFallbackResult = summary;
  return record;
}

bool DownloadUrlService::parserResponse(const std::string& response, download_info& info) {
  // Carried over both resets, so the caller's code survives whether or not the answer is accepted.
  const int errorCode = info.errorCode;
  info = download_info{};
  info.errorCode = errorCode;

  // Fields are gathered in a separate record, so a rejected answer leaves none of its values in
  // info.
  download_info work;
  work.errorCode = errorCode;
  const nlohmann::json root = nlohmann::json::parse(response, nullptr, false);
  if (root.is_discarded()) {
    VLOG_ERROR("Config response is not well-formed JSON (%zu bytes)", response.size());
  } else {
    readConfig(root, work);
  }

  // Malformed JSON ends here too, because work is then still empty. Only ua may be missing; the
  // digest must be 32 hex digits, the length of an MD5.
  if (work.version.empty() || work.urls.empty() || !string_helper::isHexDigest(work.md5, 32) || work.size == 0 ||
      work.subject.empty()) {
    VLOG_ERROR("Config response is missing required download fields");
    return false;
  }
  info = std::move(work);
  VLOG_INFO("Parsed config: Version: %s, Subject: %s", info.version.c_str(),
            string_helper::join(info.subject, ",").c_str());
  VLOG_INFO("Parsed url count: %zu", info.urls.size());
  VLOG_INFO("Parsed ua: %s", info.ua.c_str());
  return true;
}
