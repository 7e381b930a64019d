#include "net/curl_stop.h"

namespace curl_stop {

CURLcode perform(CURL* curl, const std::atomic<bool>* stop) {
  if (stop == nullptr) return curl_easy_perform(curl);
  if (stop->load()) return CURLE_ABORTED_BY_CALLBACK;
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi, curl) != CURLM_OK) {
    curl_multi_cleanup(multi);
    return CURLE_FAILED_INIT;
  }
  CURLcode result = CURLE_ABORTED_BY_CALLBACK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    bool done = false;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == curl) {
        result = message->data.result;
        done = true;
      }
    }
    if (done) break;
    if (running == 0) {  // ended without a word: never seen, but never spin on it
      result = CURLE_FAILED_INIT;
      break;
    }
    if (stop->load()) break;
    // curl_multi_wait, not _poll: it keeps the libcurl the package depends on as old as it was.
    curl_multi_wait(multi, nullptr, 0, static_cast<int>(kTurn.count()), nullptr);
    if (stop->load()) break;
  }
  curl_multi_remove_handle(multi, curl);
  curl_multi_cleanup(multi);
  return result;
}

}  // namespace curl_stop
