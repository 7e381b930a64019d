/*
 * Collects a run's telemetry in two JSON objects in memory, the record itself and a second one for
 * extra facts, then sends them with the log file. The report methods set members by name, so a
 * later report of the same fact replaces the earlier one. reportLogFile must come last: it adds
 * the action, channel and time, folds the extra facts into the record as text and hands the result
 * to telemetry_upload::upload. Whatever is reported after that misses that upload.
 */
#include "teach_report.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <iomanip>
#include <sstream>

#include <nlohmann/json.hpp>

#include "build_settings.h"
#include "log/logger.h"
#include "telemetry_upload.h"
#include "utils/string_helper.h"

using build_settings::Setting;

// nlohmann::json keeps object members in a std::map: ordered by name, byte-wise.
struct TeachReport::Impl {
  // Both start as objects, not as the default JSON null: an empty extendRecord then dumps as "{}",
  // and reportFailureCause can erase a key before any was written, which throws on null.
  nlohmann::json record = nlohmann::json::object();
  nlohmann::json extendRecord = nlohmann::json::object();
  std::string uploadUrl;
  // Atomic, unlike the rest, so the limit can be set from another thread while a report is being
  // made. Zero leaves the request layer's own limits in force.
  std::atomic<long long> uploadLimitMs{0};

  std::string serialized() const {
    nlohmann::json copy = record;
    // Texts such as a library's message or a folder name may hold bytes that are not UTF-8. The
    // replace handler turns them into U+FFFD, where the default handler would throw and lose the
    // whole record.
    return copy.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
  }
};

TeachReport::TeachReport(enable_make_shared_private) : impl_(std::make_unique<Impl>()) {
  impl_->uploadUrl = build_settings::get(Setting::TelemetryUrl);
  impl_->record["logtype"] = build_settings::get(Setting::TelemetryLogType);
  impl_->record["product"] = build_settings::get(Setting::TelemetryProduct);
  const std::string deviceId = telemetry_upload::deviceId();
  // Without an identifier the member is absent, not an empty string.
  if (!deviceId.empty()) impl_->record["device_id"] = deviceId;
}

TeachReport::~TeachReport() = default;

void TeachReport::reportUpdateContext(const std::string& platform, const std::string& arch,
                                      const std::string& clientVersion, const std::string& packageType) {
  auto& r = impl_->record;
  r["telemetry_schema_version"] = std::int64_t{2};
  // A new identifier for each call, so a second call within a run would make the record look like
  // another attempt.
  r["update_attempt_id"] = string_helper::generateUUID();
  r["platform"] = platform;
  r["arch"] = arch;
  r["client_version"] = clientVersion;
  r["package_type"] = packageType;
}

void TeachReport::reportDownloadUrlDnsFallbackResult(int result) {
  // Zero and negative results write nothing, and they do not remove a result written earlier.
  if (result > 0) impl_->extendRecord["download_url_dns_fallback_result"] = std::int64_t{result};
}

void TeachReport::reportDownloadUrlStatus(int status) {
  impl_->record["download_url_status"] = std::int64_t{status};
}

void TeachReport::reportTargetVersion(const std::string& version) {
  if (!version.empty()) impl_->record["target_version"] = version;
}

void TeachReport::reportGetUrls(const std::string& urls, const std::string& md5, unsigned long long size,
                                const std::string& signatureName) {
  auto& r = impl_->record;
  // An empty string or a zero size leaves the member as it was, so a call that lacks a fact does
  // not blank one already recorded.
  if (!urls.empty()) r["package_url"] = urls;
  if (!md5.empty()) r["package_md5"] = md5;
  if (size != 0) r["package_size"] = static_cast<std::uint64_t>(size);
  if (!signatureName.empty()) r["signature_name"] = signatureName;
}

void TeachReport::currentDownloaderType(int type) { impl_->record["downloader_type"] = std::int64_t{type}; }

void TeachReport::reportDownloadedStatus(int retryCount, int downloadStatus) {
  impl_->record["retry_count"] = std::int64_t{retryCount};
  impl_->record["download_status"] = std::int64_t{downloadStatus};
}

void TeachReport::reportDownloadDnsFallbackResult(int result) {
  if (result > 0) impl_->extendRecord["download_dns_fallback_result"] = std::int64_t{result};
}

void TeachReport::reportDownloadDuration(int milliseconds) {
  impl_->record["download_duration_ms"] = std::int64_t{milliseconds};
}

void TeachReport::reportFullPackageMd5Status(bool ok) { impl_->record["package_md5_verification_status"] = ok; }

void TeachReport::reportSignatureStatus(bool ok) { impl_->record["package_signature_verification_status"] = ok; }

void TeachReport::reportInstallAttempted(bool attempted) { impl_->record["install_attempted"] = attempted; }

void TeachReport::reportInstallStatus(bool ok, InstallStatus status) {
  impl_->record["install_status"] = ok;
  // The number tells apart what the boolean cannot: with false, 2 is a cancelled install and 3 a
  // failed one.
  impl_->record["install_status_code"] = std::int64_t{static_cast<int>(status)};
}

void TeachReport::reportInstallCause(const std::string& cause, int rootStatus) {
  impl_->extendRecord["install_cause"] = cause;
  // Zero is a real exit status and is written. Only a negative value, meaning the root program did
  // not run, is left out.
  if (rootStatus >= 0) impl_->extendRecord["install_root_status"] = std::int64_t{rootStatus};
}

void TeachReport::reportFailureCause(const FailureCause& cause) {
  // A cause of kind None takes back an earlier one, so a run that recovers from a failed stage
  // does not end with that stage's cause in its record.
  if (!cause.known()) {
    impl_->extendRecord.erase("failure_cause");
    return;
  }
  // Built afresh and stored whole at the end, so no fact of an earlier cause, such as its
  // http_status, survives beside the new kind.
  nlohmann::json value = nlohmann::json::object();
  value["stage"] = failureStageName(cause.stage);
  value["kind"] = failureKindName(cause.kind);
  if (cause.service != FailureService::None) value["service"] = failureServiceName(cause.service);
  if (!cause.host.empty()) value["host"] = cause.host;
  if (cause.httpStatus != 0) value["http_status"] = std::int64_t{cause.httpStatus};
  if (cause.curlCode != 0) value["curl_code"] = std::int64_t{cause.curlCode};
  if (cause.qtCode != 0) value["qt_code"] = std::int64_t{cause.qtCode};
  if (!cause.libraryText.empty()) value["library_text"] = cause.libraryText;
  // Here the kind decides, not a test for zero as above: an actual size of 0 bytes is itself the
  // finding and must be sent.
  if (cause.kind == FailureKind::SizeMismatch || cause.kind == FailureKind::Md5Mismatch) {
    value["expected_size"] = cause.expectedSize;
    value["actual_size"] = cause.actualSize;
  }
  // Likewise 0 free bytes is a valid fact on a full disk.
  if (cause.kind == FailureKind::DiskSpace) {
    value["needed_bytes"] = cause.neededBytes;
    value["free_bytes"] = cause.freeBytes;
    value["folder"] = cause.folder;
  }
  if (cause.installCause != InstallCause::None) value["install_cause"] = installCauseName(cause.installCause);
  impl_->extendRecord["failure_cause"] = std::move(value);
}

void TeachReport::reportReplacedVersion(const std::string& version) {
  if (!version.empty()) impl_->extendRecord["install_replaced_version"] = version;
}

void TeachReport::reportFinalResult(bool succeeded, const std::string& stage, const std::string& reason) {
  auto& r = impl_->record;
  r["final_status"] = succeeded;
  r["final_stage"] = stage;
  // A success, or a failure without a reason, removes the reason of an earlier call, so
  // final_status true never leaves this method with a failure_reason beside it.
  if (!succeeded && !reason.empty()) {
    r["failure_reason"] = reason;
  } else {
    r.erase("failure_reason");
  }
}

void TeachReport::reportOsVersion(const std::string& osVersion) {
  impl_->record["product"] = build_settings::get(Setting::TelemetryProduct);
  impl_->record["os_version"] = osVersion;
}

void TeachReport::reportProcessType(int processType, bool runStatus) {
  impl_->record["processType"] = std::int64_t{processType};
  impl_->record["run_status"] = runStatus;
}

void TeachReport::reportDownloaderExit(const std::string& exitType, const std::string& stage,
                                       const std::string& reason) {
  auto& r = impl_->record;
  r["downloader_exit_type"] = exitType;
  r["downloader_exit_stage"] = stage;
  r["downloader_exit_reason"] = reason;
  // A manual exit also settles the final result as failed. Other exit types leave those three
  // members alone. A reportFinalResult made afterwards overwrites them, so the order of the two
  // calls matters.
  if (exitType == "manual") {
    r["final_status"] = false;
    r["final_stage"] = stage;
    r["failure_reason"] = reason;
  }
}

void TeachReport::reportLogFile(const std::string& logPath, bool /*flag*/) {
  auto& r = impl_->record;
  r["action"] = build_settings::get(Setting::TelemetryAction);
  r["channel"] = build_settings::get(Setting::Channel);
  r["timestamp"] = getCurrentTimeFormatted();
  // The extra facts go in as a compact JSON string, not as a nested object, so a reader has to
  // parse "extend" a second time. This has to precede both serialized() calls below, or they would
  // carry the previous text or none. Calling again rebuilds it from the current facts.
  r["extend"] = impl_->extendRecord.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Logged before the upload blocks, so the record reaches the logger whatever becomes of the
  // transfer.
  VLOG_INFO("report log file: %s", impl_->serialized().c_str());
  telemetry_upload::upload(impl_->uploadUrl, impl_->serialized(), logPath,
                           std::chrono::milliseconds(impl_->uploadLimitMs.load()));
}

// Read when an upload starts: one already running keeps the limit it was given.
void TeachReport::limitUploadTime(std::chrono::milliseconds limit) { impl_->uploadLimitMs.store(limit.count()); }

std::string TeachReport::serializedRecord() const { return impl_->serialized(); }

std::string getCurrentTimeFormatted() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  // localtime_r fills the caller's own struct, whereas localtime shares one buffer between
  // threads.
  localtime_r(&seconds, &local);
  // The part of the second that put_time cannot print: 1234007 ms since the epoch leaves 7, which
  // the fill and width below print as "007".
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::ostringstream out;
  out << std::put_time(&local, "%Y/%m/%d %H:%M:%S ") << std::setfill('0') << std::setw(3) << millis;
  return out.str();
}
