// Signature checks: a Debian package through its signature member, any other file through its
// detached CMS signature FILE.p7s; both verified here with OpenSSL, reading the file in place.
#include <openssl/bio.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "build_settings.h"
#include "fs/file_helper.h"
#include "log/logger.h"
#include "utils/string_helper.h"
#include "verify/cms_signature.h"
#include "verify/package_signature.h"

namespace file_helper {
namespace {

constexpr std::size_t kCommonNameBuffer = 512;
constexpr std::streamsize kMaxSignatureFile = 1 << 20;

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The package tool's part is played by the in-process package check: its status stands for the
// tool's exit code and its subject lines for the tool's output.
bool checkPackage(const std::string& path, const std::vector<std::string>& expectedSigners) {
  const package_signature::Verdict verdict =
      package_signature::check(build_settings::get(build_settings::Setting::PackageCaBundle), path);
  if (verdict.status != package_signature::Status::Valid) {
    VLOG_ERROR("isVaildSignature: package check: %s", verdict.reason.c_str());
    VLOG_ERROR("isVaildSignature: pkgutil reported signature invalid or unsigned (code %d) for %s",
               static_cast<int>(verdict.status), path.c_str());
    return false;
  }
  const std::string haystack = string_helper::toLower(package_signature::subjectLines(verdict));
  bool matched = false;
  for (const std::string& signer : expectedSigners) {
    if (signer.empty()) continue;
    if (haystack.find(string_helper::toLower(signer)) != std::string::npos) {
      matched = true;
      break;
    }
  }
  VLOG_INFO("isVaildSignature: pkgutil CN matched: %d", matched ? 1 : 0);
  return matched;
}

// The signature file's bytes; false when it is missing, unreadable or implausibly large.
bool readSignature(const std::string& path, std::string& der, int& status) {
  errno = 0;
  std::ifstream in(path, std::ios::in | std::ios::binary);
  if (!in.is_open()) {
    status = errno ? errno : -1;
    return false;
  }
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size <= 0 || size > kMaxSignatureFile) {
    status = -1;
    return false;
  }
  in.seekg(0, std::ios::beg);
  der.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  status = 0;
  return static_cast<std::streamoff>(der.size()) == size;
}

bool checkDetached(const std::string& path, const std::vector<std::string>& expectedSigners) {
  if (path.empty() || path.find('\0') != std::string::npos) {
    VLOG_ERROR("isVaildSignature: failed to create URL for %s", path.c_str());
    return false;
  }
  std::string der;
  int status = 0;
  errno = 0;
  BIO* content = BIO_new_file(path.c_str(), "rb");
  if (!content) status = errno ? errno : -1;
  if (!content || !readSignature(path + ".p7s", der, status)) {
    if (content) BIO_free(content);
    VLOG_ERROR("isVaildSignature: SecStaticCodeCreateWithPath failed: %d", status);
    return false;
  }
  const cms_signature::Verification result =
      cms_signature::verifyDetached(build_settings::get(build_settings::Setting::PackageCaBundle), der, content);
  BIO_free(content);
  if (!result.valid()) {
    VLOG_ERROR("isVaildSignature: code signature invalid: %d", result.code != 0 ? result.code : -1);
    return false;
  }
  if (result.leafCommonName.empty()) return false;

  // The name as it fits a fixed 512-byte buffer: one that does not fit matches nothing.
  const std::string commonName =
      result.leafCommonName.size() < kCommonNameBuffer && std::strlen(result.leafCommonName.c_str()) ==
                                                              result.leafCommonName.size()
          ? result.leafCommonName
          : std::string();
  bool matched = false;
  for (const std::string& signer : expectedSigners) {
    if (signer.empty()) continue;
    if (string_helper::isCaseInsensitiveMatch(commonName, signer)) {
      matched = true;
      break;
    }
  }
  VLOG_INFO("isVaildSignature: cert CN=%s, match=%d", commonName.c_str(), matched ? 1 : 0);
  return matched;
}

}  // namespace

bool isVaildSignature(const std::string& path, const std::vector<std::string>& expectedSigners,
                      SignatureVerificationMode /*mode*/) {
  if (expectedSigners.empty()) {
    VLOG_ERROR("isVaildSignature: expected signer subject is empty for %s", path.c_str());
    return false;
  }
  if (endsWith(path, ".deb")) return checkPackage(path, expectedSigners);
  return checkDetached(path, expectedSigners);
}

}  // namespace file_helper
