#include "DownloaderUpdater.h"

#include <curl/curl.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "build_settings.h"
#include "fs/file_helper.h"
#include "fs/path_helper.h"
#include "install/macos_safe_process.h"
#include "install/package_plan.h"
#include "log/logger.h"
#include "pause.h"
#include "teach_report.h"
#include "utils/string_helper.h"

namespace {

constexpr const char* kPackageType = "deb";
// Each attempt may ask all three endpoints of the URL service, so a full failure can mean nine
// requests. getDownloadInfo notes the DNS fallback of attempts 1 and 2 only, which is enough for
// three; with a higher limit, attempt 4 would not know what attempt 3 used.
constexpr int kConfigurationAttempts = 3;
constexpr std::size_t kLastLines = 8;

// The last non-empty lines of what the root program wrote: the package manager's own account
// of a failure, for the front end.
std::vector<std::string> lastLines(const std::string& text, std::size_t most) {
  // Walks back from the end of the text, one line per turn, and inserts each kept line at the
  // front, so the result reads in the original order. With most at 2, "a\n\nb\n" gives "a" and
  // "b": blank pieces are passed over and do not count towards the limit.
  std::vector<std::string> lines;
  std::string::size_type end = text.size();
  // The test end > 0 keeps end - 1 from wrapping around; empty text gives an empty list.
  while (end > 0 && lines.size() < most) {
    const auto start = text.rfind('\n', end - 1);
    const std::string line = text.substr(start == std::string::npos ? 0 : start + 1,
                                         end - (start == std::string::npos ? 0 : start + 1));
    if (line.find_first_not_of(" \t\r") != std::string::npos) lines.insert(lines.begin(), line);
    if (start == std::string::npos) break;
    end = start;
  }
  return lines;
}

// The facts a cause's message names, from the plan that found it.
std::string planDetail(const package_plan::Plan& plan) {
  switch (plan.cause) {
    case InstallCause::Architecture: return plan.architecture + " / " + plan.nativeArchitecture;
    // The packages that would have to be removed say more about a conflict, so the unmet
    // requirements are used only when the plan lists no removals.
    case InstallCause::Conflict:
      return plan.removals.empty() ? string_helper::join(plan.unmet, "; ") : string_helper::join(plan.removals, ", ");
    case InstallCause::Dependency: return string_helper::join(plan.unmet, "; ");
    default: return {};
  }
}

}  // namespace

DownloaderUpdater::DownloaderUpdater() {
  // Set before anything else, because the report below and every later configuration request read
  // versionInfo.
  versionInfo = machine_info::current();
  TeachReport::getInstance()->reportUpdateContext(versionInfo.platform, versionInfo.arch, getUpdaterVersion(), kPackageType);
}

DownloaderUpdater::~DownloaderUpdater() {
  // Deletes a package that was still being kept for a retry. An exception leaving a destructor
  // would end the program, so it stops here.
  try {
    cleanupDownloadedPackage();
  } catch (...) {
  }
}

int DownloaderUpdater::getDownloadInfo() {
  enterStage(FailureStage::Configuration);
  auto report = TeachReport::getInstance();
  int dnsUsed = 0;
  for (int attempt = 1; attempt <= kConfigurationAttempts; ++attempt) {
    if (isStopRequested()) break;
    // The DNS fallback is allowed until one attempt has used it. If attempt 1 returns
    // dnsFallbackResult 3, attempts 2 and 3 run without it; if attempt 1 returns 0 and attempt 2
    // returns 3, only attempt 3 does.
    downloadInfo = requestDownloadInfo(attempt == 1 ? true : dnsUsed == 0);
    if (attempt == 1) {
      dnsUsed = downloadInfo.dnsFallbackResult;
    } else if (attempt == 2) {
      dnsUsed |= downloadInfo.dnsFallbackResult;
    }
    // Sent before the error code is looked at, so failed attempts are reported too.
    reportDownloadInfo();
    report->reportDownloadUrlDnsFallbackResult(downloadInfo.dnsFallbackResult);
    report->reportDownloadUrlStatus(downloadInfo.errorCode);
    if (downloadInfo.errorCode == 0) {
      report->reportTargetVersion(downloadInfo.version);
      VLOG_INFO("get download url success,download info:");
      for (const auto& url : downloadInfo.urls) VLOG_INFO("exe url: %s", url.c_str());
      VLOG_INFO("exe md5: %s", downloadInfo.md5.c_str());
      // The URL service returns error code 0 only with at least one URL; this covers a
      // requestDownloadInfo override that does not keep that rule. It ends the loop without
      // another attempt.
      if (downloadInfo.urls.empty()) {
        VLOG_ERROR("download url is empty.");
        return -1;
      }
      return 0;
    }
    keepConfigurationFailure();
    engine_pause::pause(std::chrono::seconds(3), &stopFlag());
  }
  VLOG_ERROR("get download url failed.");
  return -1;
}

// The configuration request reports libcurl's code or, for an answer, its HTTP status (100 and
// up); 8 and 52 are the service's own answers that carry no usable configuration.
void DownloaderUpdater::keepConfigurationFailure() {
  constexpr int kCouldNotConnect = 7;
  constexpr int kWeirdServerReply = 8;
  constexpr int kStopped = 42;
  constexpr int kGotNothing = 52;
  const int code = downloadInfo.errorCode;
  FailureCause cause;
  cause.stage = FailureStage::Configuration;
  cause.service = FailureService::Configuration;
  cause.host = hostOfUrl(downloadInfo.endpoint);
  // The order of the tests matters, since one number carries several meanings. 42 is a stop, 503
  // becomes HttpStatus with httpStatus 503, and 52 becomes BadAnswer; what is left, such as 28, is
  // a transport error and keeps its libcurl code and text.
  if (code == kStopped) {
    cause.kind = FailureKind::Cancelled;
  } else if (code >= 100) {
    cause.kind = FailureKind::HttpStatus;
    cause.httpStatus = code;
  } else if (code == kWeirdServerReply || code == kGotNothing) {
    cause.kind = FailureKind::BadAnswer;
  } else {
    // libcurl's code 7 covers several reasons for a failed connect, so the system error decides
    // whether the host actively refused.
    cause.kind = code == kCouldNotConnect && downloadInfo.osError == ECONNREFUSED ? FailureKind::ConnectionRefused
                                                                                 : FailureKind::NetworkError;
    cause.curlCode = code;
    cause.libraryText = curl_easy_strerror(static_cast<CURLcode>(code));
  }
  keepFailure(cause);
}

download_info DownloaderUpdater::requestDownloadInfo(bool allowDnsFallback) {
  return urlService.getDownloadUrl(versionInfo, allowDnsFallback);
}

void DownloaderUpdater::reportDownloadInfo() {
  TeachReport::getInstance()->reportGetUrls(string_helper::join(downloadInfo.urls, ","), downloadInfo.md5,
                                            downloadInfo.size, string_helper::join(downloadInfo.subject, ","));
}

std::uint16_t DownloaderUpdater::startUpdate() {
  // Compares against downloadInfo.size, so getDownloadInfo must have succeeded before this is
  // called.
  if (!preflightInstallDiskSpace()) return kFailure;
  std::uint16_t result = AbstractUpdater::startUpdate();
  // SaveCacheInfo writes nothing in this class, so no cache save is left for later. The result bit
  // and the pending flag are cleared together, to keep callers from waiting for one.
  if (result & kCacheDeferred) {
    cacheSavePending = false;
    result &= static_cast<std::uint16_t>(~kCacheDeferred);
  }
  // After a failure the file stays only if InstallSetupPacket marked it as fit for another try.
  if ((result & kSuccess) || !verifiedInstallerAvailable) cleanupDownloadedPackage();
  return result;
}

bool DownloaderUpdater::preflightInstallDiskSpace() {
  installDir.clear();
  if (hasInstallDiskSpace("/", downloadInfo.size)) {
    installDir = "/";
    return true;
  }
  notifyInstallDiskSpaceInsufficient("/");
  return false;
}

bool DownloaderUpdater::hasInstallDiskSpace(const std::string& dir, unsigned long long packageSize) const {
  if (dir.empty()) return false;
  // The helper answers with a directory, and only dir itself counts: any other answer means that
  // dir has too little room.
  return file_helper::getInstallDirWithSufficientSpace(dir, packageSize) == dir;
}

void DownloaderUpdater::notifyInstallDiskSpaceInsufficient(const std::string& dir) {
  keepFailure(diskSpaceCause(FailureStage::Install, dir, file_helper::getRequiredDownloadSpace(downloadInfo.size, 2)));
  VLOG_ERROR("Install directory has insufficient free space: path=%s, packageSize=%llu", dir.c_str(),
             downloadInfo.size);
  if (statusCallback) statusCallback(UpdateStatus::InstallDiskSpaceInsufficient, 0);
}

bool DownloaderUpdater::InstallSetupPacket() {
  VLOG_INFO("install new version");
  verifiedInstallerAvailable = false;
  TeachReport::getInstance()->reportInstallAttempted(true);
  if (!readyToInstall()) return false;
  enterStage(FailureStage::Install);
  sendStatus(UpdateStatus::Installing, 95);
  return finishInstall(runInstaller());
}

// The volume, the plan and a stop, each checked before the password prompt; a check that fails
// has reported itself.
bool DownloaderUpdater::readyToInstall() {
  auto report = TeachReport::getInstance();
  if (!hasInstallDiskSpace("/", downloadInfo.size)) {
    notifyInstallDiskSpaceInsufficient("/");
    report->reportInstallStatus(false, InstallStatus::Failed);
    return false;
  }
  installReport = InstallReport{};
  if (!planInstall()) {
    keepInstallFailure();
    report->reportInstallStatus(false, InstallStatus::Failed);
    sendStatus(UpdateStatus::InstallFailed, 0);
    return false;
  }
  // The last moment a stop can still count: past it the installation runs to its end.
  if (isStopRequested()) {
    VLOG_WARN("install skipped: the run was stopped before the installer started");
    report->reportInstallStatus(false, InstallStatus::Cancelled);
    return false;
  }
  return true;
}

// The prompt and the root program; what did not install is kept as the install's failure.
macos_safe_process::InstallResult DownloaderUpdater::runInstaller() {
  auto result = macos_safe_process::installVerifiedPackage(
      verifiedPackagePath, downloadInfo.size, downloadInfo.md5, downloadInfo.subject,
      [this] { sendStatus(UpdateStatus::Installing, 96); },
      [this](const macos_safe_process::InstallActivity& activity) { noticeActivity(activity); });
  if (!result.errorText.empty()) VLOG_INFO("installer output:\n%s", result.errorText.c_str());
  auto report = TeachReport::getInstance();
  report->reportReplacedVersion(result.replacedVersion);
  if (result.outcome != macos_safe_process::InstallOutcome::Installed) {
    installReport.cause = result.cause;
    installReport.rootStatus = result.rootStatus;
    installReport.lastLines = lastLines(result.errorText, kLastLines);
    report->reportInstallCause(installCauseName(result.cause), result.rootStatus);
    keepInstallFailure();
  }
  return result;
}

// The outcome's log line, telemetry and status, and whether the package stays for a retry.
bool DownloaderUpdater::finishInstall(const macos_safe_process::InstallResult& result) {
  auto report = TeachReport::getInstance();
  using macos_safe_process::InstallOutcome;
  switch (result.outcome) {
    case InstallOutcome::Installed:
      VLOG_INFO("install new version success (pkg installed)");
      report->reportInstallStatus(true, InstallStatus::Installed);
      sendStatus(UpdateStatus::Installing, 100);
      return true;
    case InstallOutcome::Cancelled:
      verifiedInstallerAvailable = true;
      VLOG_WARN("install new version user cancel, osascript executed=%d, exitCode=%d, output=%s",
                result.executed ? 1 : 0, result.exitCode, result.output.c_str());
      sendStatus(UpdateStatus::InstallCancelled, 0);
      report->reportInstallStatus(false, InstallStatus::Cancelled);
      return false;
    case InstallOutcome::AuthorizationUnavailable:
      VLOG_ERROR("install new version impossible: %s", result.output.c_str());
      report->reportInstallStatus(false, InstallStatus::Failed);
      sendStatus(UpdateStatus::InstallAuthorizationUnavailable, 0);
      return false;
    case InstallOutcome::InvalidRequest:
      VLOG_ERROR("Cannot build verified macOS installer command");
      report->reportInstallStatus(false, InstallStatus::Failed);
      sendStatus(UpdateStatus::InstallFailed, 0);
      return false;
    default:
      // A user who may not administer cannot be helped by asking again.
      verifiedInstallerAvailable = result.cause != InstallCause::NotAllowed;
      VLOG_ERROR("install new version failed, osascript executed=%d, exitCode=%d, output=%s",
                 result.executed ? 1 : 0, result.exitCode, result.output.c_str());
      report->reportInstallStatus(false, InstallStatus::Failed);
      sendStatus(UpdateStatus::InstallFailed, 0);
      return false;
  }
}

void DownloaderUpdater::keepInstallFailure() {
  FailureCause cause;
  cause.stage = FailureStage::Install;
  cause.kind = FailureKind::Install;
  cause.installCause = installReport.cause;
  keepFailure(cause);
}

// Asks apt, before the password prompt, what installing the package would do. A package that
// cannot be installed as the system stands fails here, with its cause; asking for the
// password again could not help, so the package is not kept for a retry.
bool DownloaderUpdater::planInstall() {
  const auto plan = makeInstallPlan();
  // Without a plan the install still goes ahead; only a plan that names a cause stops it.
  if (!plan.made) {
    VLOG_WARN("install plan could not be made; the root program judges alone");
    return true;
  }
  auto report = TeachReport::getInstance();
  if (plan.cause != InstallCause::None) {
    // InstallSetupPacket calls keepInstallFailure after a refusal, and that reads the cause stored
    // here. The -1 stands where the root program's status would be, since it has not been started.
    installReport.cause = plan.cause;
    installReport.detail = planDetail(plan);
    report->reportInstallCause(installCauseName(plan.cause), -1);
    VLOG_ERROR("install plan refused: cause=%s, package=%s %s %s, detail=%s", installCauseName(plan.cause),
               plan.name.c_str(), plan.version.c_str(), plan.architecture.c_str(), installReport.detail.c_str());
    return false;
  }
  if (!plan.replacedVersion.empty()) {
    VLOG_INFO("install replaces %s %s with %s", plan.name.c_str(), plan.replacedVersion.c_str(), plan.version.c_str());
    notice(InstallNotice::Kind::Replaces, plan.replacedVersion);
  }
  if (!plan.extras.empty()) {
    VLOG_INFO("install adds %zu packages from the software sources: %s", plan.extras.size(),
              string_helper::join(plan.extras, ", ").c_str());
    notice(InstallNotice::Kind::NeedsPackages, package_plan::joinedNames(plan.extras),
           static_cast<int>(plan.extras.size()));
  }
  return true;
}

package_plan::Plan DownloaderUpdater::makeInstallPlan() {
  return package_plan::make(build_settings::get(build_settings::Setting::InstallRoot), verifiedPackagePath);
}

void DownloaderUpdater::noticeActivity(const macos_safe_process::InstallActivity& activity) {
  using Kind = macos_safe_process::InstallActivity::Kind;
  switch (activity.kind) {
    case Kind::WaitingForLock:
      VLOG_WARN("package manager lock is held by another program; waiting up to %s s", activity.text.c_str());
      notice(InstallNotice::Kind::WaitingForLock, activity.text);
      break;
    case Kind::LockFree:
      VLOG_INFO("package manager lock is free");
      notice(InstallNotice::Kind::LockFree, {});
      break;
    // Replacements and extra packages are only logged at this point; planInstall sends the notices
    // for them when it has a plan.
    case Kind::Replaces: VLOG_INFO("installed version replaced: %s", activity.text.c_str()); break;
    case Kind::Extra: VLOG_INFO("package manager adds: %s", activity.text.c_str()); break;
    case Kind::Action: notice(InstallNotice::Kind::Action, activity.text); break;
  }
}

void DownloaderUpdater::notice(InstallNotice::Kind kind, const std::string& text, int count) const {
  if (!installNoticeCallback) return;
  InstallNotice n;
  n.kind = kind;
  n.text = text;
  n.count = count;
  installNoticeCallback(n);
}

// Repeats the whole install step, including the space check and the plan. A further cancel sets
// the flag again, so the user can retry any number of times; success or a final failure removes
// the file.
bool DownloaderUpdater::retryInstall() {
  if (!verifiedInstallerAvailable) {
    VLOG_WARN("No verified macOS installer is available for authorization retry");
    return false;
  }
  const bool ok = InstallSetupPacket();
  if (ok || !verifiedInstallerAvailable) cleanupDownloadedPackage();
  return ok;
}

void DownloaderUpdater::cleanupDownloadedPackage() {
  verifiedInstallerAvailable = false;
  if (packagePath.empty()) {
    removeRunDownloadFolder();
    return;
  }
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link whose target is gone still counts as
  // present and gets deleted.
  const auto status = std::filesystem::symlink_status(path_helper::pathFromUtf8(packagePath), ec);
  VLOG_INFO("Delete downloaded package: %s", packagePath.c_str());
  // A file that is already gone counts as deleted. The test comes first because deleteFile is told
  // to treat a missing file as a failure.
  const bool deleted = !std::filesystem::exists(status) ||
                       file_helper::deleteFile(packagePath, file_helper::DeleteFileMode::MissingIsFailure);
  // When deletion fails, packagePath is kept, so a later call, at the latest the destructor's,
  // tries again. The run folder waits as well, since it still holds the file.
  if (deleted) {
    packagePath.clear();
    verifiedPackagePath.clear();
    removeRunDownloadFolder();
  } else {
    VLOG_WARN("Failed to clean downloaded package: %s", packagePath.c_str());
  }
}

// Only the folder made for this run, and only once empty: never anything inside it.
void DownloaderUpdater::removeRunDownloadFolder() {
  if (runDownloadFolder.empty()) return;
  std::error_code ec;
  std::filesystem::remove(path_helper::pathFromUtf8(runDownloadFolder), ec);
  if (ec) VLOG_WARN("Failed to remove download folder: %s, error=%s", runDownloadFolder.c_str(), ec.message().c_str());
  // Forgotten even after an error, so removal is tried once per folder.
  runDownloadFolder.clear();
}

bool DownloaderUpdater::SaveCacheInfo() {
  VLOG_INFO("skip downloader package cache; package remains temporary");
  return true;
}
