#include "telemetry_upload.h"

#include "net/device_id.h"
#include "net/request.h"

namespace telemetry_upload {

std::string deviceId() { return device_id::getStableDeviceId(); }

// The outcome is deliberately not examined: telemetry never changes what the run does, and
// request::requestMultipart already logs a failed transfer.
void upload(const std::string& url, const std::string& data, const std::string& filePath,
            std::chrono::milliseconds timeLimit) {
  if (timeLimit.count() > 0) {
    request::requestMultipart(url, data, filePath, timeLimit);
  } else {
    request::requestMultipart(url, data, filePath);
  }
}

}  // namespace telemetry_upload
