#include "telemetry_upload.h"

#include "logger.h"

// Interim: the HTTPS client and the device identifier arrive with the network layer.
namespace telemetry_upload {

std::string deviceId() { return {}; }

void upload(const std::string& url, const std::string& /*data*/, const std::string& /*filePath*/) {
  VLOG_WARN("telemetry upload to %s not available in this build", url.c_str());
}

}  // namespace telemetry_upload
