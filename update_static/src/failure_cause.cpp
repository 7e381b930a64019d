/*
 * Turns the failure enums into fixed lowercase names and cuts the host out of a URL, so that
 * TeachReport can put both into the telemetry record. Nothing here keeps state, and the names are
 * string literals, so the returned pointers stay valid until the process ends.
 */
#include "failure_cause.h"

const char* failureStageName(FailureStage stage) {
  switch (stage) {
    case FailureStage::None: return "none";
    case FailureStage::Configuration: return "configuration";
    case FailureStage::Download: return "download";
    case FailureStage::Verification: return "verification";
    case FailureStage::Install: return "install";
  }
  // Reached only by a value outside the enum. The switch has no default, which lets the compiler
  // warn when a new enumerator lacks a name.
  return "none";
}

const char* failureKindName(FailureKind kind) {
  switch (kind) {
    case FailureKind::None: return "none";
    case FailureKind::Cancelled: return "cancelled";
    case FailureKind::HttpStatus: return "http_status";
    case FailureKind::ConnectionRefused: return "connection_refused";
    case FailureKind::NetworkError: return "network_error";
    case FailureKind::BadAnswer: return "bad_answer";
    case FailureKind::ChallengePage: return "challenge_page";
    case FailureKind::SizeMismatch: return "size_mismatch";
    case FailureKind::Md5Mismatch: return "md5_mismatch";
    case FailureKind::SignatureInvalid: return "signature_invalid";
    case FailureKind::DiskSpace: return "disk_space";
    case FailureKind::Install: return "install";
  }
  return "none";
}

const char* failureServiceName(FailureService service) {
  switch (service) {
    case FailureService::None: return "none";
    case FailureService::Configuration: return "configuration_service";
    case FailureService::Package: return "package_server";
  }
  return "none";
}

std::string hostOfUrl(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return {};
  const auto start = scheme + 3;
  const auto end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // The user part ends at the last '@', so "me@host:81" becomes "host:81" here and "host" at the
  // end.
  const auto at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  // An IPv6 literal has colons of its own, so it is handled before the port is cut: "[::1]:80"
  // gives "[::1]", brackets kept, and a missing ']' gives an empty host.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    return close == std::string::npos ? std::string() : authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.find(':'));
}
