// What the telemetry record needs from the network layer, kept behind two calls so the
// record itself stays a plain in-memory object.
#pragma once

#include <chrono>
#include <string>

namespace telemetry_upload {

// The stable device identifier, or empty.
std::string deviceId();

// Multipart upload: `data` as the "data" part, the file at `filePath` as the "file" part when
// it exists. Blocking; the outcome is not reported.
// A `timeLimit` of zero: the request layer's usual limits (5 s to connect, 10 s in all).
void upload(const std::string& url, const std::string& data, const std::string& filePath,
            std::chrono::milliseconds timeLimit = std::chrono::milliseconds::zero());

}  // namespace telemetry_upload
