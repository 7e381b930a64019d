#include "telemetry_upload.h"

#include "device_id.h"
#include "request.h"

namespace telemetry_upload {

std::string deviceId() { return device_id::getStableDeviceId(); }

// The outcome is deliberately not examined: telemetry never changes what the run does, and
// request::requestMultipart already logs a failed transfer.
void upload(const std::string& url, const std::string& data, const std::string& filePath) {
  request::requestMultipart(url, data, filePath);
}

}  // namespace telemetry_upload
