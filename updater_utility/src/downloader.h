// Downloader: one URL into one file, by libcurl or by the second HTTP stack. Both calls block
// the calling thread until the transfer has ended; stopDownload is safe from any thread and
// ends a running libcurl transfer at its next progress callback (within about a second), a
// running QtNetwork transfer within 100 ms. A stop requested while no transfer runs is
// forgotten by the next call. Both transports give up after transfer_limits::stallTimeout()
// without progress and have no overall time limit. All failures are reported through the
// result, resultCode and errorText; nothing throws.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "utils/file_helper.h"

class Downloader {
 public:
  enum class ExistingFilePolicy : int { Resume = 0, Restart = 1 };

  Downloader();
  ~Downloader();
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  void setDeleteFileMode(file_helper::DeleteFileMode mode);
  void stopDownload();
  bool isStopRequested() const { return stopRequested.load(); }

  // libcurl transport, trusting only the pinned CA bundle when verifyPeer is set. resultCode:
  // -1 nothing transferred, 0 success, a CURLcode, 42 stopped, or an HTTP status outside
  // 200..299. With ExistingFilePolicy::Resume an existing file is continued, and a partial file
  // survives a failure (18, 28, 56) when it is shorter than expectedSize; otherwise a failed
  // transfer deletes the file. A name that does not resolve is retried once through DNS over
  // HTTPS when dnsFallback is set (*dnsFallbackResult becomes 1).
  bool startDownload(const std::string& url, std::function<void(double)> progress, std::string& errorText,
                     bool verifyPeer, const std::string& filePath, long long expectedSize, int& resultCode,
                     const std::string& userAgent, ExistingFilePolicy policy, bool tls12Only,
                     int* dnsFallbackResult, bool dnsFallback);

  // The second HTTP stack (QtNetwork). resultCode: see platform_http_downloader.h.
  bool startDownloadPlatformHttp(const std::string& url, std::function<void(double)> progress,
                                 std::string& errorText, bool verifyPeer, const std::string& filePath,
                                 long long expectedSize, int& resultCode, bool useFallbackUserAgent,
                                 const std::string& userAgent);

 private:
  // Clears the outcome, takes the progress function and size, and lifts an earlier stop;
  // false with "URL is empty" when there is nothing to fetch.
  bool beginTransfer(const std::string& url, const std::function<void(double)>& progress, long long size,
                     std::string& errorText, int& resultCode);

  std::atomic<bool> stopRequested{true};
  long long expectedSize = 0;
  file_helper::DeleteFileMode deleteFileMode = file_helper::DeleteFileMode::MissingIsSuccess;
  std::function<void(double)> progressCallback;
};
