// curl_stop: a libcurl transfer that a stop from another thread ends at once, whatever the
// transfer is doing (resolving, connecting, the TLS handshake, waiting for an answer that never
// comes, or receiving). libcurl's own progress callback is not called in every one of those
// states, so the wait itself is cut into short turns that look at the flag.
//
// Blocking, on the calling thread, on the caller's easy handle; the handle may be performed
// again afterwards, and its CURLINFO values are those of this transfer.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>

namespace curl_stop {

// How long a stop may go unnoticed.
constexpr std::chrono::milliseconds kTurn{100};

// curl_easy_perform, except that once `stop` is set (null: never) the transfer ends within
// kTurn with CURLE_ABORTED_BY_CALLBACK. A stop set before the call performs nothing.
CURLcode perform(CURL* curl, const std::atomic<bool>* stop);

}  // namespace curl_stop
