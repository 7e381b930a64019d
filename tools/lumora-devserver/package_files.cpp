/*
 * Looks up packages in one root directory, picks one to advertise with its MD5 and version, and
 * turns Range header text into an offset and a length. A name is checked as text before the disk
 * is touched, then must belong to a regular file. The digest step keeps its results in a map
 * shared between threads, so a package is hashed again only when its size or modification time
 * changes. Lookup and read failures come back as false or an empty string.
 */
#include "package_files.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

namespace devserver {
namespace {

// The 19-digit cap rules out overflow without a check per step: nineteen nines are still below
// 2^64. On false, `value` may hold the digits read so far.
bool parseUnsigned(const std::string& text, std::uint64_t& value) {
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

std::string versionFromName(const std::string& name) {
  // Debian's own naming: <package>_<version>_<arch>.deb
  const auto first = name.find('_');
  const auto second = first == std::string::npos ? std::string::npos : name.find('_', first + 1);
  // "app_1.2_amd64.deb" has underscores at 3 and 7 and gives "1.2". With fewer than two
  // underscores, or nothing between them as in "app__amd64.deb", the default is used.
  if (second == std::string::npos || second == first + 1) return "1.0.0";
  return name.substr(first + 1, second - first - 1);
}

std::string computeMd5(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return {};
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return {};
  std::vector<unsigned char> buffer(1 << 20);
  std::size_t got = 0;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0) {
    EVP_DigestUpdate(ctx.get(), buffer.data(), got);
  }
  // fread returns 0 both at the end of the file and on an error, so this check keeps the digest of
  // a half-read file from being returned.
  if (std::ferror(file.get())) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 0x0f];
  }
  return out;
}

}  // namespace

RangeRequest parseRange(const std::string& header, std::uint64_t size) {
  RangeRequest range;
  range.length = size;
  static const std::string kUnit = "bytes=";
  // Until an outcome is set, `range` means the whole file, so each early return of malformed text
  // falls back to a full answer.
  if (header.compare(0, kUnit.size(), kUnit) != 0) return range;
  const std::string ranges = header.substr(kUnit.size());
  const auto dash = ranges.find('-');
  if (dash == std::string::npos || ranges.find(',') != std::string::npos) return range;
  const std::string from = ranges.substr(0, dash);
  const std::string to = ranges.substr(dash + 1);
  std::uint64_t a = 0, b = 0;
  if (from.empty()) {
    if (!parseUnsigned(to, b)) return range;
    if (b == 0 || size == 0) {
      range.outcome = RangeRequest::Outcome::Unsatisfiable;
      return range;
    }
    range.outcome = RangeRequest::Outcome::Partial;
    // A suffix longer than the file is cut to it. For 1000 bytes, "bytes=-200" gives first 800 and
    // length 200, and "bytes=-5000" gives first 0 and length 1000.
    range.length = std::min(b, size);
    range.first = size - range.length;
    return range;
  }
  if (!parseUnsigned(from, a)) return range;
  if (!to.empty() && (!parseUnsigned(to, b) || b < a)) return range;
  // An empty file always ends here, which keeps `size - 1` below from wrapping around.
  if (a >= size) {
    range.outcome = RangeRequest::Outcome::Unsatisfiable;
    return range;
  }
  const std::uint64_t last = to.empty() ? size - 1 : std::min(b, size - 1);
  range.outcome = RangeRequest::Outcome::Partial;
  range.first = a;
  range.length = last - a + 1;
  return range;
}

bool isSafeFileName(const std::string& name) {
  // Refusing a leading dot covers "." and ".." as well as hidden files.
  if (name.empty() || name.size() > 255 || name.front() == '.') return false;
  for (char c : name) {
    // The cast lets bytes from 0x80 up, as in UTF-8 names, pass where char is signed; they would
    // otherwise compare as negative and count as control characters.
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

PackageFiles::PackageFiles(std::string root) : root_(std::move(root)) {}

bool PackageFiles::find(const std::string& name, std::string& path, std::uint64_t& size) const {
  if (!isSafeFileName(name)) return false;
  path = (std::filesystem::path(root_) / name).string();
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  size = static_cast<std::uint64_t>(info.st_size);
  return true;
}

bool PackageFiles::demoPackage(PackageInfo& info) {
  std::error_code ec;
  std::vector<std::string> names;
  // With the error_code overloads a missing or unreadable root gives an empty list instead of an
  // exception.
  for (std::filesystem::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".deb") == 0) names.push_back(name);
  }
  // Directory order is unspecified; sorting makes the choice repeatable. It compares bytes, not
  // versions, so "app_1.10_all.deb" comes before "app_1.9_all.deb".
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    PackageInfo candidate;
    candidate.name = name;
    // A candidate that is not a regular file or cannot be hashed is passed over for the next name.
    // `info` changes only on success.
    if (!find(name, candidate.path, candidate.size)) continue;
    candidate.md5 = md5Of(candidate.path, candidate.size);
    if (candidate.md5.empty()) continue;
    candidate.version = versionFromName(name);
    info = candidate;
    return true;
  }
  return false;
}

std::string PackageFiles::md5Of(const std::string& path, std::uint64_t size) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  // The time is taken before hashing. If the file is modified meanwhile, the digest is stored
  // under the old time and the next call computes it again.
  const std::int64_t mtime = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = digests_.find(path);
    if (it != digests_.end() && it->second.size == size && it->second.mtime == mtime) return it->second.md5;
  }
  // Computed outside the lock: a 1 GiB package takes seconds, other requests go on meanwhile.
  const std::string md5 = computeMd5(path);
  // Failures are not cached, so a later call tries the file again.
  if (md5.empty()) return {};
  std::lock_guard<std::mutex> lock(mutex_);
  digests_[path] = CachedDigest{size, mtime, md5};
  return md5;
}

}  // namespace devserver
