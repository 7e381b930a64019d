/*
 * Answers file_helper calls with constants, without touching the file system: "/tmp" as the
 * temporary folder, and otherwise an empty path, zero or false.
 */
#include "utils/file_helper.h"

// Interim: free space, deletion and verification arrive with the verification work.
// Everything fails closed.
namespace file_helper {
std::string getTempDir(TempDirectoryPolicy) { return "/tmp"; }
std::string getDownloadPathWithSufficientSpace(const std::string&, unsigned long long, const std::string&,
                                               DownloadPathFailureReason* reason) {
  // The reason is optional, so a null pointer is allowed; the empty path alone already signals the
  // failure.
  if (reason) *reason = DownloadPathFailureReason::SpaceCheckFailed;
  return {};
}
std::string getInstallDirWithSufficientSpace(const std::string&, unsigned long long) { return {}; }
unsigned long long getRequiredDownloadSpace(unsigned long long, unsigned long long) { return 0; }
bool deleteFile(const std::string&, DeleteFileMode) { return false; }
unsigned long long getFileSize(const std::string&) { return 0; }
// False even for a file that matches, so no download can pass as verified here.
bool is_same_file(const std::string&, unsigned long long, const std::string&) { return false; }
bool isVaildSignature(const std::string&, const std::vector<std::string>&, SignatureVerificationMode) {
  return false;
}
}  // namespace file_helper
