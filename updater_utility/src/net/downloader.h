// Downloader: one URL into one file, by libcurl or by the second HTTP stack. Both calls block
// the calling thread until the transfer has ended; stopDownload is safe from any thread and
// ends a running transfer within 100 ms on either stack, whatever it is doing (resolving,
// connecting, the DNS-over-HTTPS retry, waiting, receiving). A stop requested while no transfer runs is
// forgotten by the next call. Both transports give up after transfer_limits::stallTimeout()
// without progress and have no overall time limit. All failures are reported through the
// Outcome (delivered, resultCode, errorText); nothing throws.
#pragma once

#include <atomic>
#include <string>

#include "fs/file_helper.h"
#include "net/transfer.h"

class Downloader {
 public:
  using ExistingFilePolicy = transfer::ExistingFilePolicy;
  using Request = transfer::Request;
  using Outcome = transfer::Outcome;

  Downloader();
  ~Downloader();
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  void setDeleteFileMode(file_helper::DeleteFileMode mode);
  // A stop flag of the owner's that is never cleared: a stop set there before a transfer
  // begins stops that transfer too, however close the two come. Null: none.
  void followStop(const std::atomic<bool>* ownerStop) { this->ownerStop = ownerStop; }
  void stopDownload();
  bool isStopRequested() const { return stopRequested.load(); }
  // The flag a transfer in progress watches (curl_stop::perform).
  const std::atomic<bool>& stopFlag() const { return stopRequested; }

  // libcurl transport, trusting only the pinned CA bundle when verifyPeer is set. resultCode:
  // -1 nothing transferred, 0 success, a CURLcode, 42 stopped, or an HTTP status outside
  // 200..299. With an expectedSize the file never grows past it (a resumed transfer counts the
  // part it kept) and the body of an answer outside 200..299 is not written; an answer that
  // would pass it ends the transfer with 63 (CURLE_FILESIZE_EXCEEDED), and the file goes.
  // With ExistingFilePolicy::Resume an existing file is continued, and a partial file
  // survives a failure (18, 28, 56) when it is shorter than expectedSize; otherwise a failed
  // transfer deletes the file. A name that does not resolve is retried once through DNS over
  // HTTPS when dnsFallback is set.
  Outcome startDownload(const Request& request);

  // The second HTTP stack (QtNetwork). resultCode: see platform_http_downloader.h.
  Outcome startDownloadPlatformHttp(const Request& request);

 private:
  // Lifts an earlier stop; false with "URL is empty" in `outcome` when there is nothing to fetch.
  bool beginTransfer(const std::string& url, Outcome& outcome);

  std::atomic<bool> stopRequested{true};
  const std::atomic<bool>* ownerStop = nullptr;
  file_helper::DeleteFileMode deleteFileMode = file_helper::DeleteFileMode::MissingIsSuccess;
};
