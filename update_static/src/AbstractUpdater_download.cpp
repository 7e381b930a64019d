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
#include "fs/file_helper.h"
#include "fs/path_helper.h"
#include "log/logger.h"
#include "net/platform_http_downloader.h"
#include "pause.h"
#include "teach_report.h"
#include "utils/string_helper.h"

namespace {

// Stands in when the first URL yields no usable file name.
constexpr const char* kFallbackFileName = "LumoraInstaller.deb";
constexpr std::chrono::milliseconds kRetryPause{3000};
// Challenge pages are small; a delivered file above this is never read here.
constexpr long long kChallengeFileLimit = 128 * 1024;
// Files up to 128 KiB are examined, but only their first 64 KiB; a marker further in is not found.
constexpr std::size_t kChallengeReadLimit = 64 * 1024;
// Rejected files of 1 to 1023 bytes are logged whole, since a body that short is often a server's
// error text.
constexpr long long kSmallFileLimit = 1023;
// One marker is enough. They are matched as plain, case-sensitive substrings.
constexpr std::array<const char*, 4> kChallengeMarkers = {"EO-Bot-Js-Token", "EO_Bot_Ssid", "__tst_status",
                                                          "solveChallenge"};

// These five are libcurl's own CURLcode values and mean nothing for results of the platform
// transport. 42 is what libcurl returns when a callback aborts the transfer, which is how a stop
// shows up.
constexpr int kCurlCouldNotConnect = 7;
constexpr int kCurlStopped = 42;
constexpr int kCurlTimedOut = 28;
constexpr int kCurlReceiveError = 56;
constexpr int kCurlPeerCertificate = 60;
// Negative, so it cannot be taken for one of the results from 100 up that transferFailure reads as
// HTTP statuses.
constexpr int kQtConnectionRefused = -1004;

// Up to `limit` bytes of the file at `path`; false when it does not open.
bool readHead(const std::string& path, std::size_t limit, std::string& content) {
  const int fd = file_helper::openPackageFile(path, file_helper::PackageFileAccess::Read);
  if (fd < 0) return false;
  // The buffer is made as large as the limit and cut down to what arrived, as a single read may
  // return less than asked for.
  content.resize(limit);
  std::size_t got = 0;
  while (got < limit) {
    const ssize_t n = read(fd, content.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both end the loop, and what was read so far is returned.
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
  // Walks backwards line by line, skipping blank ones. For "start\nTimed out\n \n" it passes the
  // empty end and the line with a single space, then returns "Timed out". Text with nothing but
  // blanks gives an empty string.
  std::string::size_type end = text.size();
  while (end > 0) {
    const auto start = text.rfind('\n', end - 1);
    const auto from = start == std::string::npos ? 0 : start + 1;
    std::string line = text.substr(from, end - from);
    if (line.find_first_not_of(" \t\r") != std::string::npos) return line.substr(0, 200);
    if (start == std::string::npos) break;
    // Moves to the newline itself, leaving it out of the next search, so `end` shrinks on each
    // turn and the loop must finish.
    end = start;
  }
  return {};
}

}  // namespace

// How a rung departs from a verified, fresh libcurl transfer with the product's User-Agent.
enum RungOption : unsigned {
  kPlain = 0,
  kNoPeerCheck = 1 << 0,        // the server goes unchecked
  kResume = 1 << 1,             // a part kept from an earlier attempt is continued
  kTls12Only = 1 << 2,          // TLS 1.2 and nothing newer
  kBrowserUserAgent = 1 << 3,   // QtNetwork: the fixed browser User-Agent
};

// Decides which Downloader method is called and how its result code is read, since the two
// transports number their failures differently.
enum class RungTransport { Curl, PlatformHttp };

// One fixed step of the ladder. `passes` is how often the whole URL list is gone through, not the
// number of transfers.
struct AbstractUpdater::LadderRung {
  const char* name;
  int downloaderType;  // what telemetry records; libcurl rungs share one
  RungTransport transport;
  int passes;
  unsigned options;
  bool has(RungOption option) const { return (options & option) != 0; }
  bool curl() const { return transport == RungTransport::Curl; }
};

struct AbstractUpdater::LadderState {
  bool tlsFailureSeen = false;
  bool certificateFailureSeen = false;
  // Set once a curl transfer reports a nonzero fallback result; later requests in the same ladder
  // are then sent without the DNS fallback.
  bool dnsFallbackUsed = false;
  std::vector<std::string> rejectedUrls;

  bool rejected(const std::string& url) const {
    return std::find(rejectedUrls.begin(), rejectedUrls.end(), url) != rejectedUrls.end();
  }
  // What a failed libcurl transfer tells the fallback rungs at the end of the ladder.
  void noteCurlFailure(const Downloader::Outcome& outcome) {
    if (outcome.resultCode == kCurlReceiveError && outcome.errorText.find("bad record") != std::string::npos) {
      tlsFailureSeen = true;
    }
    if (outcome.resultCode == kCurlPeerCertificate) certificateFailureSeen = true;
  }
};

// Climbs the rungs until one leaves the right file at packagePath. The first three run in turn,
// while the last two run only if a curl transfer showed the matching kind of failure. With two
// URLs the first three make at most 6 + 6 + 2 = 14 transfers, and each conditional rung can add 2.
// False covers exhaustion, a stop and a target that could not be prepared.
bool AbstractUpdater::downloadWithRetry(const std::vector<std::string>& urls, unsigned long long expectedSize,
                                        const std::string& expectedMd5, bool deleteBeforeEachAttempt) {
  using T = RungTransport;
  static const LadderRung kCurl{"curl", 1, T::Curl, 3, kPlain};
  static const LadderRung kPlatform{"nsurlsession", 2, T::PlatformHttp, 3, kPlain};
  static const LadderRung kPlatformFallbackUa{"nsurlsession-fallback-ua", 3, T::PlatformHttp, 1, kBrowserUserAgent};
  static const LadderRung kCurlTls12{"curl-tls12-fallback", 1, T::Curl, 1, kResume | kTls12Only};
  static const LadderRung kCurlNoCa{"curl-no-ca-fallback", 1, T::Curl, 1, kResume | kNoPeerCheck};

  // Emptied before anything can fail, so that attempts of an earlier download are not read as
  // belonging to this one.
  attempts.clear();
  // Clears a disk-space status left by an earlier download, which would otherwise keep
  // downloadPackageFile from sending DownloadFailed.
  lastDownloadStatus = UpdateStatus::InstallFailed;
  downloader.setDeleteFileMode(file_helper::DeleteFileMode::MissingIsFailure);
  if (!prepareDownloadTarget(urls, expectedSize)) return false;

  LadderState state;
  const auto run = [&](const LadderRung& rung) {
    return runLadderRung(rung, state, urls, expectedSize, expectedMd5, deleteBeforeEachAttempt);
  };
  if (run(kCurl)) return true;
  // A rung returns false for a stop as well as for exhaustion, so the flag has to be asked before
  // the next rung starts.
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
  // Only curl rungs set this flag, for a receive error whose text mentions a bad record. The stop
  // check in the condition takes the place of the early return used above.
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

// Sets packagePath in two steps: a location with enough room, then a private folder within it. On
// false, lastDownloadStatus tells the caller whether the user has already been informed.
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
    // The space search succeeded and left no reason of its own, so the failure of the second step
    // is filled in for the log.
    reason = file_helper::DownloadPathFailureReason::NoPrivateFolder;
  }
  if (reason == file_helper::DownloadPathFailureReason::InsufficientSpace) {
    VLOG_ERROR("No download path has enough free space, expectedSize=%llu", expectedSize);
    // The amount reported as needed grows by one more package size when an install folder is
    // known.
    unsigned long long needed = file_helper::getRequiredDownloadSpace(expectedSize, 2);
    if (!installDir.empty()) needed += expectedSize;
    const std::string folder = path_helper::pathToNarrow(path_helper::pathFromUtf8(desiredPath).parent_path());
    // The cause is kept before the event is sent, so a status callback that asks for it finds it.
    keepFailure(diskSpaceCause(FailureStage::Download, folder, needed));
    lastDownloadStatus = UpdateStatus::DownloadDiskSpaceInsufficient;
    sendStatus(UpdateStatus::DownloadDiskSpaceInsufficient, 0);
    return false;
  }
  // No event is sent for the remaining reasons. The status is still the one set at the start, so
  // downloadPackageFile sends DownloadFailed.
  VLOG_ERROR("Cannot prepare download target, expectedSize=%llu, reason=%d", expectedSize, static_cast<int>(reason));
  return false;
}

// The chosen temporary directory may be shared with other users; the package goes into a
// folder of this user's own inside it, on the same volume the space was measured on.
bool AbstractUpdater::moveIntoPrivateFolder() {
  // Held separately because both the parent folder and the file name are needed after packagePath
  // changes: "/tmp/a.deb" with the folder "/tmp/own" becomes "/tmp/own/a.deb".
  const auto chosen = path_helper::pathFromUtf8(packagePath);
  bool madeForThisRun = false;
  const std::string folder =
      file_helper::preparePrivateDownloadDir(path_helper::pathToNarrow(chosen.parent_path()), &madeForThisRun);
  if (folder.empty()) {
    // Emptied so that the path in the possibly shared directory is not used by mistake after the
    // failure.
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
  TeachReport::getInstance()->currentDownloaderType(rung.downloaderType);
  for (int pass = 0; pass < rung.passes; ++pass) {
    for (std::size_t i = 0; i < urls.size(); ++i) {
      const std::string& url = urls[i];
      if (state.rejected(url)) continue;
      if (isStopRequested()) {
        VLOG_INFO("[%s] Download cancelled by user, aborting retry", rung.name);
        return false;
      }
      if (file_helper::is_same_file(packagePath, expectedSize, expectedMd5)) {
        VLOG_INFO("File already exists with correct MD5: %s", packagePath.c_str());
        return true;
      }
      if (deleteBeforeEachAttempt) file_helper::deleteFile(packagePath, file_helper::DeleteFileMode::MissingIsFailure);

      const Downloader::Outcome outcome = attemptTransfer(rung, state, url, pass, expectedSize);
      if (outcome.delivered) {
        if (acceptDeliveredFile(rung, state, url, expectedSize, expectedMd5)) return true;
        continue;
      }
      if (isStopRequested()) {
        VLOG_INFO("[%s] Download cancelled by user, aborting retry", rung.name);
        return false;
      }
      if (nextUrlAtOnce(rung, outcome, i + 1 < urls.size())) continue;
      engine_pause::pause(kRetryPause, &stopFlag());
    }
  }
  return false;
}

Downloader::Outcome AbstractUpdater::attemptTransfer(const LadderRung& rung, LadderState& state, const std::string& url,
                                                     int pass, unsigned long long expectedSize) {
  if (!attempts.empty() && retryCallback) retryCallback(static_cast<int>(attempts.size()) + 1);
  Downloader::Outcome outcome = runTransport(rung, state, url, expectedSize);
  DownloadAttempt attempt{rung.name, url, pass, outcome.resultCode, outcome.delivered, {}};
  if (!outcome.delivered) {
    attempt.cause = transferFailure(rung, url, outcome);
    keepFailure(attempt.cause);
  }
  attempts.push_back(attempt);
  TeachReport::getInstance()->reportDownloadedStatus(pass, outcome.resultCode);
  VLOG_INFO("[%s] Download %s: error=%d, retry=%d, debug=%s, status=%d", rung.name, url.c_str(), outcome.resultCode,
            pass, outcome.errorText.c_str(), outcome.delivered ? 1 : 0);
  if (rung.curl()) state.noteCurlFailure(outcome);
  return outcome;
}

bool AbstractUpdater::nextUrlAtOnce(const LadderRung& rung, const Downloader::Outcome& outcome, bool anotherUrl) {
  // Another URL may well answer at once; waiting first would only add to a dead host's delay.
  if (!rung.curl() || !anotherUrl) return false;
  if (outcome.resultCode != kCurlTimedOut && outcome.resultCode != kCurlCouldNotConnect) return false;
  VLOG_WARN("[%s] Connection failed with curl=%d; trying next configured URL without delay", rung.name,
            outcome.resultCode);
  return true;
}

// Turns a transport's result into a cause. Cancellation is tested first, with the code of the
// transport in use, and results from 100 up count as HTTP statuses for both. So 404 gives
// HttpStatus 404, while curl's 28 gives NetworkError with curlCode 28.
FailureCause AbstractUpdater::transferFailure(const LadderRung& rung, const std::string& url,
                                              const Downloader::Outcome& outcome) {
  const int resultCode = outcome.resultCode;
  FailureCause cause;
  cause.stage = FailureStage::Download;
  cause.service = FailureService::Package;
  cause.host = hostOfUrl(url);
  const bool cancelled =
      rung.curl() ? resultCode == kCurlStopped : resultCode == platform_http_downloader::kResultCancelled;
  if (cancelled) {
    cause.kind = FailureKind::Cancelled;
  } else if (resultCode >= 100) {
    cause.kind = FailureKind::HttpStatus;
    cause.httpStatus = resultCode;
  } else if (!rung.curl()) {
    cause.kind = resultCode == kQtConnectionRefused ? FailureKind::ConnectionRefused : FailureKind::NetworkError;
    cause.qtCode = resultCode;
    cause.libraryText = lastWords(outcome.errorText);
  } else {
    // curl uses the same code for every failure to connect, so only the system error tells a
    // refusal from, say, an unreachable host.
    cause.kind = resultCode == kCurlCouldNotConnect && outcome.osError == ECONNREFUSED ? FailureKind::ConnectionRefused
                                                                                      : FailureKind::NetworkError;
    cause.curlCode = resultCode;
    // Zero is curl's success code and negative values are not curl codes, so neither would give a
    // text that explains the failure.
    if (resultCode > 0) cause.libraryText = curl_easy_strerror(static_cast<CURLcode>(resultCode));
  }
  return cause;
}

// Translates the rung's options into a request and runs it to its end. The target path is the same
// on every rung, which is what lets a later one continue a part left by an earlier one.
Downloader::Outcome AbstractUpdater::runTransport(const LadderRung& rung, LadderState& state, const std::string& url,
                                                  unsigned long long expectedSize) {
  Downloader::Request request;
  request.url = url;
  request.filePath = packagePath;
  request.expectedSize = static_cast<long long>(expectedSize);
  request.progress = [this](double percent) { onDownloadProgress(percent); };
  request.verifyPeer = !rung.has(kNoPeerCheck);
  request.userAgent = downloadInfo.ua;
  // Only rungs marked kResume continue an existing part; the others start the file over.
  request.policy = rung.has(kResume) ? Downloader::ExistingFilePolicy::Resume : Downloader::ExistingFilePolicy::Restart;
  request.tls12Only = rung.has(kTls12Only);
  request.dnsFallback = !state.dnsFallbackUsed;
  request.useFallbackUserAgent = rung.has(kBrowserUserAgent);
  Downloader::Outcome outcome =
      rung.curl() ? downloader.startDownload(request) : downloader.startDownloadPlatformHttp(request);
  // Moves the mark past everything read so far, so the figure logged after verification counts
  // only reads made since the last transfer.
  packageReadMark = file_helper::packageBytesRead();
  if (!rung.curl()) return outcome;
  // Reached by curl transfers only. Zero means that the fallback was not used.
  if (outcome.dnsFallbackResult != 0) state.dnsFallbackUsed = true;
  // Reports 0 when the fallback was not used, its own result when the file arrived, and 3 when it
  // was used in vain: a result of 2 is sent as 2 after a delivery and as 3 otherwise.
  TeachReport::getInstance()->reportDownloadDnsFallbackResult(
      outcome.dnsFallbackResult == 0 ? 0 : (outcome.delivered ? outcome.dnsFallbackResult : 3));
  return outcome;
}

// Each rejection deletes the file and keeps a cause, but the URL is treated in two ways. A
// challenge page strikes it for the rest of the ladder and returns at once; any other wrong file
// leaves it in use and waits before returning.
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
  // An empty file and one above 128 KiB skip the search and are handled as an ordinary mismatch.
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
      // Later passes and rungs skip this URL, so there is nothing to wait for before moving on.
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
  // Keeps a negative size from turning into a huge unsigned number in the report.
  cause.actualSize = size < 0 ? 0 : static_cast<unsigned long long>(size);
  // With 5000 bytes expected, 5000 received means an MD5 mismatch and 1200 a size mismatch.
  cause.kind = cause.actualSize == expectedSize ? FailureKind::Md5Mismatch : FailureKind::SizeMismatch;
  keepFailure(cause);
  // The wrong bytes must go, or a rung that resumes would append to them.
  file_helper::deleteFile(packagePath, file_helper::DeleteFileMode::MissingIsFailure);
  engine_pause::pause(kRetryPause, &stopFlag());
  return false;
}
