// The download ladder: five transport rungs, each going through every URL in passes, with
// every delivered file checked before it counts.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <curl/curl.h>
#include <chrono>
#include <utility>

#include "AbstractUpdater.h"
#include "logger.h"
#include "pause.h"
#include "platform_http_downloader.h"
#include "teach_report.h"
#include "utils/file_helper.h"
#include "utils/path_helper.h"
#include "utils/string_helper.h"

namespace {

constexpr const char* kFallbackFileName = "LumoraInstaller.deb";
constexpr std::chrono::milliseconds kRetryPause{3000};
// Challenge pages are small; a delivered file above this is never read here.
constexpr long long kChallengeFileLimit = 128 * 1024;
constexpr std::size_t kChallengeReadLimit = 64 * 1024;
constexpr long long kSmallFileLimit = 1023;
constexpr std::array<const char*, 4> kChallengeMarkers = {"EO-Bot-Js-Token", "EO_Bot_Ssid", "__tst_status",
                                                          "solveChallenge"};

constexpr int kCurlCouldNotConnect = 7;
constexpr int kCurlStopped = 42;
constexpr int kCurlTimedOut = 28;
constexpr int kCurlReceiveError = 56;
constexpr int kCurlPeerCertificate = 60;
constexpr int kQtConnectionRefused = -1004;

// Up to `limit` bytes of the file at `path`; false when it does not open.
bool readHead(const std::string& path, std::size_t limit, std::string& content) {
  const int fd = file_helper::openPackageFile(path, file_helper::PackageFileAccess::Read);
  if (fd < 0) return false;
  content.resize(limit);
  std::size_t got = 0;
  while (got < limit) {
    const ssize_t n = read(fd, content.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  content.resize(got);
  return true;
}

// The transport's own words for its failure: its last line that says something (the QtNetwork
// transport puts its error text last), cut to a length a line can show.
std::string lastWords(const std::string& text) {
  std::string::size_type end = text.size();
  while (end > 0) {
    const auto start = text.rfind('\n', end - 1);
    const auto from = start == std::string::npos ? 0 : start + 1;
    std::string line = text.substr(from, end - from);
    if (line.find_first_not_of(" \t\r") != std::string::npos) return line.substr(0, 200);
    if (start == std::string::npos) break;
    end = start;
  }
  return {};
}

}  // namespace

struct AbstractUpdater::LadderRung {
  const char* name;
  int number;  // what telemetry records as the downloader type; 1 for every libcurl rung
  int passes;
  bool platformHttp;
  bool verifyPeer;
  Downloader::ExistingFilePolicy policy;
  bool tls12Only;
  bool fallbackUserAgent;
};

struct AbstractUpdater::LadderState {
  bool tlsFailureSeen = false;
  bool certificateFailureSeen = false;
  bool dnsFallbackUsed = false;
  std::vector<std::string> rejectedUrls;
  int attempts = 0;  // transfers begun in this call
};

bool AbstractUpdater::downloadWithRetry(const std::vector<std::string>& urls, unsigned long long expectedSize,
                                        const std::string& expectedMd5, bool deleteBeforeEachAttempt) {
  using Policy = Downloader::ExistingFilePolicy;
  // name, number, passes, platform HTTP, verify peer, existing file, TLS 1.2 only, browser UA
  static const LadderRung kCurl{"curl", 1, 3, false, true, Policy::Restart, false, false};
  static const LadderRung kPlatform{"nsurlsession", 2, 3, true, true, Policy::Restart, false, false};
  static const LadderRung kPlatformFallbackUa{"nsurlsession-fallback-ua", 3, 1, true, true, Policy::Restart, false,
                                              true};
  static const LadderRung kCurlTls12{"curl-tls12-fallback", 1, 1, false, true, Policy::Resume, true, false};
  static const LadderRung kCurlNoCa{"curl-no-ca-fallback", 1, 1, false, false, Policy::Resume, false, false};

  lastDownloadStatus = UpdateStatus::InstallFailed;
  downloader.setDeleteFileMode(file_helper::DeleteFileMode::MissingIsFailure);
  if (!prepareDownloadTarget(urls, expectedSize)) return false;

  LadderState state;
  const auto run = [&](const LadderRung& rung) {
    return runLadderRung(rung, state, urls, expectedSize, expectedMd5, deleteBeforeEachAttempt);
  };
  if (run(kCurl)) return true;
  if (isStopRequested()) {
    VLOG_INFO("Download cancelled by user, skipping NSURLSession fallback phases");
    return false;
  }
  VLOG_WARN("Curl phase exhausted, entering NSURLSession fallback phase");
  if (run(kPlatform)) return true;
  if (isStopRequested()) {
    VLOG_INFO("Download cancelled by user, skipping NSURLSession fallback-UA phase");
    return false;
  }
  VLOG_WARN("NSURLSession phase exhausted, entering NSURLSession fallback-UA phase");
  if (run(kPlatformFallbackUa)) return true;
  if (state.tlsFailureSeen && !isStopRequested()) {
    VLOG_WARN("Existing download transports hit a TLS transport failure; retrying curl once with TLS 1.2 only");
    if (run(kCurlTls12)) return true;
  }
  if (state.certificateFailureSeen && !isStopRequested()) {
    VLOG_WARN("All verified package download transports failed certificate validation; retrying curl once without "
              "CA verification");
    return run(kCurlNoCa);
  }
  return false;
}

bool AbstractUpdater::prepareDownloadTarget(const std::vector<std::string>& urls, unsigned long long expectedSize) {
  if (urls.empty()) {
    VLOG_ERROR("Cannot select a download target because URL list is empty");
    lastDownloadStatus = UpdateStatus::DownloadFailed;
    return false;
  }
  // The first URL names the file whichever URL delivers it. "." and ".." name no file.
  std::string name = string_helper::getFileNameFromUrl(urls.front());
  if (name.empty() || name == "." || name == "..") name = kFallbackFileName;
  const std::string desiredPath =
      file_helper::getTempDir(file_helper::TempDirectoryPolicy::PreferSystem) + "/" + name;
  auto reason = file_helper::DownloadPathFailureReason::None;
  packagePath = file_helper::getDownloadPathWithSufficientSpace(desiredPath, expectedSize, installDir, &reason);
  if (!packagePath.empty()) {
    if (moveIntoPrivateFolder()) return true;
    reason = file_helper::DownloadPathFailureReason::NoPrivateFolder;
  }
  if (reason == file_helper::DownloadPathFailureReason::InsufficientSpace) {
    VLOG_ERROR("No download path has enough free space, expectedSize=%llu", expectedSize);
    unsigned long long needed = file_helper::getRequiredDownloadSpace(expectedSize, 2);
    if (!installDir.empty()) needed += expectedSize;
    const std::string folder = path_helper::pathToNarrow(path_helper::pathFromUtf8(desiredPath).parent_path());
    keepFailure(diskSpaceCause(FailureStage::Download, folder, needed));
    lastDownloadStatus = UpdateStatus::DownloadDiskSpaceInsufficient;
    sendStatus(UpdateStatus::DownloadDiskSpaceInsufficient, 0);
    return false;
  }
  VLOG_ERROR("Cannot prepare download target, expectedSize=%llu, reason=%d", expectedSize, static_cast<int>(reason));
  return false;
}

// The chosen temporary directory may be shared with other users; the package goes into a
// folder of this user's own inside it, on the same volume the space was measured on.
bool AbstractUpdater::moveIntoPrivateFolder() {
  const auto chosen = path_helper::pathFromUtf8(packagePath);
  bool madeForThisRun = false;
  const std::string folder =
      file_helper::preparePrivateDownloadDir(path_helper::pathToNarrow(chosen.parent_path()), &madeForThisRun);
  if (folder.empty()) {
    packagePath.clear();
    return false;
  }
  if (madeForThisRun) runDownloadFolder = folder;
  packagePath = path_helper::pathToNarrow(path_helper::pathFromUtf8(folder) / chosen.filename());
  return true;
}

bool AbstractUpdater::runLadderRung(const LadderRung& rung, LadderState& state, const std::vector<std::string>& urls,
                                    unsigned long long expectedSize, const std::string& expectedMd5,
                                    bool deleteBeforeEachAttempt) {
  auto report = TeachReport::getInstance();
  report->currentDownloaderType(rung.number);
  for (int pass = 0; pass < rung.passes; ++pass) {
    for (std::size_t i = 0; i < urls.size(); ++i) {
      const std::string& url = urls[i];
      if (std::find(state.rejectedUrls.begin(), state.rejectedUrls.end(), url) != state.rejectedUrls.end()) continue;
      if (isStopRequested()) {
        VLOG_INFO("[%s] Download cancelled by user, aborting retry", rung.name);
        return false;
      }
      std::string errorText;
      if (file_helper::is_same_file(packagePath, expectedSize, expectedMd5)) {
        VLOG_INFO("File already exists with correct MD5: %s", packagePath.c_str());
        return true;
      }
      if (deleteBeforeEachAttempt) file_helper::deleteFile(packagePath, file_helper::DeleteFileMode::MissingIsFailure);

      if (++state.attempts > 1 && retryCallback) retryCallback(state.attempts);
      int resultCode = -1;
      int osError = 0;
      const bool delivered = runTransport(rung, state, url, expectedSize, errorText, resultCode, osError);
      if (!delivered) keepTransferFailure(rung, url, resultCode, osError, errorText);
      report->reportDownloadedStatus(pass, resultCode);
      VLOG_INFO("[%s] Download %s: error=%d, retry=%d, debug=%s, status=%d", rung.name, url.c_str(), resultCode, pass,
                errorText.c_str(), delivered ? 1 : 0);
      if (rung.number == 1) {
        if (resultCode == kCurlReceiveError && errorText.find("bad record") != std::string::npos) {
          state.tlsFailureSeen = true;
        }
        if (resultCode == kCurlPeerCertificate) state.certificateFailureSeen = true;
      }

      if (delivered) {
        if (acceptDeliveredFile(rung, state, url, expectedSize, expectedMd5)) return true;
        continue;
      }
      if (isStopRequested()) {
        VLOG_INFO("[%s] Download cancelled by user, aborting retry", rung.name);
        return false;
      }
      // Another URL may well answer at once; waiting first would only add to a dead host's delay.
      if (rung.number == 1 && (resultCode == kCurlTimedOut || resultCode == kCurlCouldNotConnect) &&
          i + 1 < urls.size()) {
        VLOG_WARN("[%s] Connection failed with curl=%d; trying next configured URL without delay", rung.name,
                  resultCode);
        continue;
      }
      engine_pause::pause(kRetryPause, &stopFlag());
    }
  }
  return false;
}

void AbstractUpdater::keepTransferFailure(const LadderRung& rung, const std::string& url, int resultCode, int osError,
                                          const std::string& errorText) {
  FailureCause cause;
  cause.stage = FailureStage::Download;
  cause.service = FailureService::Package;
  cause.host = hostOfUrl(url);
  const bool cancelled = rung.platformHttp ? resultCode == platform_http_downloader::kResultCancelled
                                           : resultCode == kCurlStopped;
  if (cancelled) {
    cause.kind = FailureKind::Cancelled;
  } else if (resultCode >= 100) {
    cause.kind = FailureKind::HttpStatus;
    cause.httpStatus = resultCode;
  } else if (rung.platformHttp) {
    cause.kind = resultCode == kQtConnectionRefused ? FailureKind::ConnectionRefused : FailureKind::NetworkError;
    cause.qtCode = resultCode;
    cause.libraryText = lastWords(errorText);
  } else {
    cause.kind = resultCode == kCurlCouldNotConnect && osError == ECONNREFUSED ? FailureKind::ConnectionRefused
                                                                              : FailureKind::NetworkError;
    cause.curlCode = resultCode;
    if (resultCode > 0) cause.libraryText = curl_easy_strerror(static_cast<CURLcode>(resultCode));
  }
  keepFailure(cause);
}

bool AbstractUpdater::runTransport(const LadderRung& rung, LadderState& state, const std::string& url,
                                   unsigned long long expectedSize, std::string& errorText, int& resultCode,
                                   int& osError) {
  Downloader::Request request;
  request.url = url;
  request.filePath = packagePath;
  request.expectedSize = static_cast<long long>(expectedSize);
  request.progress = [this](double percent) { onDownloadProgress(percent); };
  request.verifyPeer = rung.verifyPeer;
  request.userAgent = downloadInfo.ua;
  request.policy = rung.policy;
  request.tls12Only = rung.tls12Only;
  request.dnsFallback = !state.dnsFallbackUsed;
  request.useFallbackUserAgent = rung.fallbackUserAgent;
  Downloader::Outcome outcome =
      rung.platformHttp ? downloader.startDownloadPlatformHttp(request) : downloader.startDownload(request);
  packageReadMark = file_helper::packageBytesRead();
  errorText = std::move(outcome.errorText);
  resultCode = outcome.resultCode;
  osError = outcome.osError;
  if (rung.platformHttp) return outcome.delivered;
  if (outcome.dnsFallbackResult != 0) state.dnsFallbackUsed = true;
  TeachReport::getInstance()->reportDownloadDnsFallbackResult(
      outcome.dnsFallbackResult == 0 ? 0 : (outcome.delivered ? outcome.dnsFallbackResult : 3));
  return outcome.delivered;
}

bool AbstractUpdater::acceptDeliveredFile(const LadderRung& rung, LadderState& state, const std::string& url,
                                          unsigned long long expectedSize, const std::string& expectedMd5) {
  if (file_helper::is_same_file(packagePath, expectedSize, expectedMd5)) return true;
  auto size = static_cast<long long>(file_helper::getFileSize(packagePath));
  VLOG_ERROR("[%s] File integrity check failed after download: %s, fileSize=%lld, expectedSize=%llu", rung.name,
             packagePath.c_str(), size, expectedSize);
  std::string content;
  if (size >= 1 && size <= kSmallFileLimit && readHead(packagePath, static_cast<std::size_t>(size), content)) {
    VLOG_ERROR("[%s] Small file content (%lld bytes): %s", rung.name, size, content.c_str());
  }
  size = static_cast<long long>(file_helper::getFileSize(packagePath));
  if (size >= 1 && size <= kChallengeFileLimit && readHead(packagePath, kChallengeReadLimit, content)) {
    for (const char* marker : kChallengeMarkers) {
      if (content.find(marker) == std::string::npos) continue;
      VLOG_ERROR("[%s] CDN challenge response detected; rejecting URL for this run: %s", rung.name, url.c_str());
      FailureCause cause;
      cause.stage = FailureStage::Download;
      cause.kind = FailureKind::ChallengePage;
      cause.service = FailureService::Package;
      cause.host = hostOfUrl(url);
      keepFailure(cause);
      state.rejectedUrls.push_back(url);
      file_helper::deleteFile(packagePath, file_helper::DeleteFileMode::MissingIsFailure);
      return false;
    }
  }
  VLOG_ERROR("[%s] File integrity check failed after download: %s, deleting and retrying", rung.name,
             packagePath.c_str());
  FailureCause cause;
  cause.stage = FailureStage::Download;
  cause.service = FailureService::Package;
  cause.host = hostOfUrl(url);
  cause.expectedSize = expectedSize;
  cause.actualSize = size < 0 ? 0 : static_cast<unsigned long long>(size);
  cause.kind = cause.actualSize == expectedSize ? FailureKind::Md5Mismatch : FailureKind::SizeMismatch;
  keepFailure(cause);
  file_helper::deleteFile(packagePath, file_helper::DeleteFileMode::MissingIsFailure);
  engine_pause::pause(kRetryPause, &stopFlag());
  return false;
}
