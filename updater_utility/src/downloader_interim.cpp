/*
 * Both start methods fail at once: they set an error text and the result code -1, return false,
 * and never call the progress callback they are given. The unnamed int* argument is not written
 * either, so the caller's value there stays. The setter and stopDownload only store state in the
 * object.
 */
#include "downloader.h"

// Interim: the transports arrive with the download ladder.
Downloader::Downloader() = default;
Downloader::~Downloader() = default;

void Downloader::setDeleteFileMode(file_helper::DeleteFileMode mode) { deleteFileMode = mode; }

void Downloader::stopDownload() { stopRequested.store(true); }

bool Downloader::startDownload(const std::string&, std::function<void(double)>, std::string& errorText, bool,
                               const std::string&, long long, int& resultCode, const std::string&,
                               ExistingFilePolicy, bool, int*, bool) {
  errorText = "transport not available";
  resultCode = -1;
  return false;
}

bool Downloader::startDownloadPlatformHttp(const std::string&, std::function<void(double)>,
                                           std::string& errorText, bool, const std::string&, long long,
                                           int& resultCode, bool, const std::string&) {
  errorText = "transport not available";
  resultCode = -1;
  return false;
}
