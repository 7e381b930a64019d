// platform_http_downloader: one URL into one file through the second HTTP stack (QtNetwork),
// for networks that break libcurl transfers. Same request and outcome as the libcurl
// transport (transfer.h): progress in percent, a stop flag, the pinned CA bundle as the only
// trust anchors (or no server verification), an error text and a result code. It never
// resumes: the file is always written from its first byte.
//
// download blocks the calling thread until the transfer has ended; the transfer runs in a
// local event loop on that thread. A stop request is noticed within 100 ms. When the process
// has no Qt application object, one is created once, on a thread of its own, for the rest of
// the process. A build without Qt keeps the interface and fails every call with -1.
#pragma once

#include <atomic>

#include "fs/file_helper.h"
#include "net/transfer.h"

namespace platform_http_downloader {

// Result codes of download (the negative values follow the URL-session error codes):
//   -1     nothing more specific known (also: empty URL, build without Qt)
//   -2     the text is not a URL ("invalid URL")
//   -3     the target file cannot be opened
//   -4     writing the file failed ("write file failed")
//   -999   stopped through the stop flag ("download cancelled")
//   -1103  the answer announced or sent more than expectedSize bytes (nothing past it is
//          written; the file goes)
//   -1202  the server's certificate does not chain to the pinned CA bundle
//   other negative values: the network error, see the table in the implementation
//   an HTTP status outside 200..299, or 0 on success
constexpr int kResultUnknown = -1;
constexpr int kResultInvalidUrl = -2;
constexpr int kResultOpenFailed = -3;
constexpr int kResultWriteFailed = -4;
constexpr int kResultCancelled = -999;
constexpr int kResultTooLarge = -1103;
constexpr int kResultUntrustedCertificate = -1202;

// Delivered when the whole body arrived after a 2xx response. On failure the file is deleted
// with `deleteMode` (an empty URL leaves it untouched). Reads url, filePath, expectedSize,
// progress, verifyPeer, userAgent and useFallbackUserAgent of the request.
transfer::Outcome download(const transfer::Request& request, std::atomic<bool>& stopDownload,
                           file_helper::DeleteFileMode deleteMode);

// "NSURLSession fallback-UA" or "NSURLSession", for log lines.
const char* phaseName(bool useFallbackUserAgent);

}  // namespace platform_http_downloader
