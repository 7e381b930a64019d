// Downloader: one URL into one file. Blocking; stopDownload is safe from any thread.
// All failures are reported through the result and resultCode; nothing throws.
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

  // libcurl transport. resultCode: -1 nothing transferred, 0 success, a CURLcode, 42 stopped,
  // or an HTTP status outside 200..299.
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
  std::atomic<bool> stopRequested{true};
  long long expectedSize = 0;
  file_helper::DeleteFileMode deleteFileMode = file_helper::DeleteFileMode::MissingIsSuccess;
  std::function<void(double)> progressCallback;
};
