// Size and MD5 comparison of a downloaded file with what the configuration announced.
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>

#include "logger.h"
#include "md5.h"
#include "utils/file_helper.h"
#include "utils/path_helper.h"

namespace file_helper {
namespace {

// Large reads keep the hash, not the system calls, the cost of checking a big package.
constexpr std::size_t kHashBlock = 1 << 20;

bool fileExists(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  const auto status = std::filesystem::status(path_helper::pathFromUtf8(path), ec);
  return status.type() != std::filesystem::file_type::none &&
         status.type() != std::filesystem::file_type::not_found;
}

std::string md5OfRest(std::ifstream& in) {
  MD5 md5;
  std::unique_ptr<char[]> block(new char[kHashBlock]);
  while (in) {
    in.read(block.get(), static_cast<std::streamsize>(kHashBlock));
    const std::streamsize got = in.gcount();
    if (got > 0) md5.update(block.get(), static_cast<std::size_t>(got));
  }
  in.close();
  return md5.toHex();
}

// The last file whose digest matched, with what identifies its content. A file that is still
// the same inode, size and timestamps was not written since (a write always moves the change
// time, which no user can set back), so the download check and the verification right after
// it need not read a large package twice.
struct VerifiedFile {
  std::string path;
  std::string md5;  // lower case
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
};

std::mutex g_verifiedMutex;
VerifiedFile g_verified;

std::string lowered(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool identify(const std::string& path, VerifiedFile& file) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  file.path = path;
  file.device = status.st_dev;
  file.inode = status.st_ino;
  file.size = status.st_size;
  file.modified = status.st_mtim;
  file.changed = status.st_ctim;
  return true;
}

bool verifiedBefore(const std::string& path, const std::string& md5) {
  VerifiedFile now;
  if (!identify(path, now)) return false;
  std::lock_guard<std::mutex> lock(g_verifiedMutex);
  const VerifiedFile& was = g_verified;
  return !was.path.empty() && was.path == path && was.md5 == lowered(md5) && was.device == now.device &&
         was.inode == now.inode && was.size == now.size && sameTime(was.modified, now.modified) &&
         sameTime(was.changed, now.changed);
}

void rememberVerified(const std::string& path, const std::string& md5, const VerifiedFile& before) {
  VerifiedFile after;
  // Only when nothing touched the file while it was read.
  if (!identify(path, after) || after.inode != before.inode || after.size != before.size ||
      !sameTime(after.modified, before.modified) || !sameTime(after.changed, before.changed)) {
    return;
  }
  after.md5 = lowered(md5);
  std::lock_guard<std::mutex> lock(g_verifiedMutex);
  g_verified = after;
}

}  // namespace

unsigned long long getFileSize(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || info.st_size <= 0) return 0;
  return static_cast<unsigned long long>(info.st_size);
}

bool is_same_file(const std::string& path, unsigned long long expectedSize, const std::string& expectedMd5) {
  const bool exists = fileExists(path);
  if (expectedMd5.empty() || !exists) {
    VLOG_ERROR("is_same_file: path=%s, file_exists=%d, expected_md5=%s", path.c_str(), exists ? 1 : 0,
               expectedMd5.c_str());
    return false;
  }
  if (getFileSize(path) == expectedSize && verifiedBefore(path, expectedMd5)) {
    VLOG_INFO("is_same_file: %s unchanged since its digest matched %s", path.c_str(), expectedMd5.c_str());
    return true;
  }
  VerifiedFile before;
  const bool identified = identify(path, before);
  std::ifstream in(path_helper::pathFromUtf8(path), std::ios::in | std::ios::binary);
  if (!in.is_open()) {
    VLOG_ERROR("file open failed.");
    return false;
  }
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  const unsigned long long fileSize = end > 0 ? static_cast<unsigned long long>(end) : 0;
  if (end < 0 || fileSize != expectedSize) {
    VLOG_ERROR("file size not match: file=%s, expected_size=%llu, file_size=%llu", path.c_str(), expectedSize,
               fileSize);
    return false;
  }
  in.seekg(0, std::ios::beg);
  const std::string md5 = md5OfRest(in);
  if (md5.size() != expectedMd5.size()) {
    VLOG_ERROR("file md5 size not match");
    return false;
  }
  VLOG_INFO("source expected_size:%llu,expected_md5:%s, current file md5:%s,file_size:%llu", expectedSize,
            expectedMd5.c_str(), md5.c_str(), fileSize);
  for (std::size_t i = 0; i < md5.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(md5[i])) != std::tolower(static_cast<unsigned char>(expectedMd5[i]))) {
      VLOG_ERROR("file md5 not match");
      return false;
    }
  }
  if (identified) rememberVerified(path, md5, before);
  return true;
}

}  // namespace file_helper
