// devserver-stream [SIZE_MIB]: serves a sparse package of SIZE_MIB (default 1024) from an
// in-process DevServer and downloads it over TLS twice (whole, then the second half by range),
// printing the throughput and how much the process's peak memory grew. The server streams
// from disk, so the growth stays a few MiB whatever the size.
#include <curl/curl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "dev_server.h"

namespace {

// Linux gives ru_maxrss in KiB as a high-water mark that never falls, so subtracting two readings
// shows how far the peak rose, not what is in use now. The server runs in this process, so its
// memory counts along with the client's.
long peakRssKib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Counts the bytes and drops them, so the body never piles up on the client side. libcurl takes a
// return value other than size * count as a write error and aborts the transfer.
std::size_t discard(void*, std::size_t size, std::size_t count, void* total) {
  *static_cast<curl_off_t*>(total) += static_cast<curl_off_t>(size * count);
  return size * count;
}

// A failed transfer is only printed here; the caller notices it by the byte count, which holds
// whatever arrived before the error.
curl_off_t download(const std::string& url, const std::string& range, long& status) {
  CURL* curl = curl_easy_init();
  curl_off_t received = 0;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, LUMORA_DEV_PKI_DIR "/tls-ca.pem");
  if (!range.empty()) curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
  const CURLcode code = curl_easy_perform(curl);
  // Read before the cleanup, which frees the handle. The status is 0 when no response came.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) std::fprintf(stderr, "curl: %s\n", curl_easy_strerror(code));
  return received;
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::atol(argv[1]) : 1024;
  const std::uint64_t size = static_cast<std::uint64_t>(mib) << 20;
  char pattern[] = "/tmp/devserver-stream-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::filesystem::path root = pattern;
  // resize_file works only on an existing file, so an empty one is created first.
  if (FILE* file = std::fopen((root / "big.deb").c_str(), "wb")) std::fclose(file);
  std::filesystem::resize_file(root / "big.deb", size);  // sparse: no disk space needed

  curl_global_init(CURL_GLOBAL_ALL);
  devserver::DevServer server({root.string(), 0, LUMORA_DEV_PKI_DIR "/server.pem", LUMORA_DEV_PKI_DIR "/server.key",
                               false, nullptr});
  std::string error;
  if (!server.start(error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  // Taken once libcurl and the server are up, so that their setup is not counted as growth.
  const long before = peakRssKib();
  const std::string url = server.baseUrl() + "/packages/big.deb";

  long status = 0;
  auto start = std::chrono::steady_clock::now();
  const curl_off_t whole = download(url, "", status);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("whole:  %lld bytes, status %ld, %.2f s, %.0f MiB/s\n", static_cast<long long>(whole), status, seconds,
              static_cast<double>(whole) / (1 << 20) / seconds);

  start = std::chrono::steady_clock::now();
  // An open-ended range: for 1024 MiB this is "536870912-", from the middle to the last byte.
  const curl_off_t half = download(url, std::to_string(size / 2) + "-", status);
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("range:  %lld bytes, status %ld, %.2f s\n", static_cast<long long>(half), status, seconds);

  std::printf("peak RSS: %ld KiB before, %ld KiB after (+%ld KiB) for a %ld MiB file\n", before, peakRssKib(),
              peakRssKib() - before, mib);
  server.stop();
  std::filesystem::remove_all(root);
  // A server that ignored the range would send the whole file and fail the second comparison.
  return whole == static_cast<curl_off_t>(size) && half == static_cast<curl_off_t>(size - size / 2) ? 0 : 1;
}
