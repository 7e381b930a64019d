// TeachReport: the run's telemetry record. Report operations only write members in memory;
// reportLogFile completes the record and uploads it (blocking). Not locked: the engine writes
// from one thread at a time.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "SingletonTemplate.h"
#include "failure_cause.h"

enum class InstallStatus : int { Installed = 1, Cancelled = 2, Failed = 3 };

class TeachReport : public SingletonTemplate<TeachReport> {
 public:
  explicit TeachReport(enable_make_shared_private);
  virtual ~TeachReport();
  TeachReport(const TeachReport&) = delete;
  TeachReport& operator=(const TeachReport&) = delete;

  void reportUpdateContext(const std::string& platform, const std::string& arch,
                           const std::string& clientVersion, const std::string& packageType);
  void reportDownloadUrlDnsFallbackResult(int result);
  void reportDownloadUrlStatus(int status);
  void reportTargetVersion(const std::string& version);
  void reportGetUrls(const std::string& urls, const std::string& md5, unsigned long long size,
                     const std::string& signatureName);
  void currentDownloaderType(int type);
  void reportDownloadedStatus(int retryCount, int downloadStatus);
  void reportDownloadDnsFallbackResult(int result);
  void reportDownloadDuration(int milliseconds);
  void reportFullPackageMd5Status(bool ok);
  void reportSignatureStatus(bool ok);
  void reportInstallAttempted(bool attempted);
  void reportInstallStatus(bool ok, InstallStatus status);
  // Why the install did not happen ("dependency", "lock_timeout", ...) and the root program's
  // exit status when it ran (-1 when not); in `extend`.
  void reportInstallCause(const std::string& cause, int rootStatus);
  // Why the run failed, as an object in `extend` under "failure_cause" (stage, kind and the
  // facts the kind has: service, host, http_status, curl_code, qt_code, library_text, sizes,
  // needed_bytes, free_bytes, folder, install_cause); a cause of kind None removes it.
  void reportFailureCause(const FailureCause& cause);
  // The version an install replaced (an upgrade, reinstall or downgrade); in `extend`.
  void reportReplacedVersion(const std::string& version);
  void reportFinalResult(bool succeeded, const std::string& stage, const std::string& reason);
  void reportOsVersion(const std::string& osVersion);
  void reportProcessType(int processType, bool runStatus);
  void reportDownloaderExit(const std::string& exitType, const std::string& stage, const std::string& reason);
  // Completes the record and uploads it with the log file (when `logPath` names one).
  void reportLogFile(const std::string& logPath, bool flag);
  // From now on each upload gives up after `limit` (zero: the usual 10 s): a run the user
  // stopped must end at once, even where the telemetry service does not answer.
  void limitUploadTime(std::chrono::milliseconds limit);

  // The record as it would be uploaded now, 4-space indented (for tests and diagnostics).
  std::string serializedRecord() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Local time as "%Y/%m/%d %H:%M:%S mmm".
std::string getCurrentTimeFormatted();
