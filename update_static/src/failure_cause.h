// Why a stage of a run failed, as a value: what the engine saw at the last failed attempt of
// that stage, for the front ends (one line under the failure text, the window's accessible
// description) and telemetry. Never worked out from text a program or server printed; a
// library's own message travels beside the value only to be shown as it is.
#pragma once

#include <cstdint>
#include <string>

#include "install/install_cause.h"

enum class FailureStage : std::uint8_t { None = 0, Configuration, Download, Verification, Install };

enum class FailureKind : std::uint8_t {
  None = 0,
  Cancelled,          // the run was stopped (Ctrl-C, the window's shutdown)
  HttpStatus,         // a service answered with httpStatus
  ConnectionRefused,  // nothing listens at the service's address
  NetworkError,       // libcurl (curlCode) or QtNetwork (qtCode) ended the transfer
  BadAnswer,          // the configuration service answered, but with no usable configuration
  ChallengePage,      // a CDN sent its bot check page instead of the package
  SizeMismatch,       // the file had actualSize bytes, expectedSize expected
  Md5Mismatch,        // the size was right, the MD5 not
  SignatureInvalid,   // the package's signature or signer was refused
  DiskSpace,          // folder needs neededBytes, has freeBytes
  Install,            // installCause says why
};

enum class FailureService : std::uint8_t { None = 0, Configuration, Package };

struct FailureCause {
  FailureStage stage = FailureStage::None;
  FailureKind kind = FailureKind::None;
  FailureService service = FailureService::None;
  std::string host;            // the service's host (no user, no path)
  int httpStatus = 0;
  int curlCode = 0;            // a CURLcode, 0 when libcurl did not fail
  int qtCode = 0;              // the QtNetwork transport's result code (negative), 0 when none
  std::string libraryText;     // libcurl's or Qt's own words for curlCode / qtCode
  unsigned long long expectedSize = 0;
  unsigned long long actualSize = 0;
  unsigned long long neededBytes = 0;
  unsigned long long freeBytes = 0;
  std::string folder;
  InstallCause installCause = InstallCause::None;

  bool known() const { return kind != FailureKind::None; }
};

// Telemetry's names: "configuration", "download", ...; "http_status", "md5_mismatch", ...
const char* failureStageName(FailureStage stage);
const char* failureKindName(FailureKind kind);
const char* failureServiceName(FailureService service);

// The host of an http(s) URL, without user information or port; empty when there is none.
std::string hostOfUrl(const std::string& url);
