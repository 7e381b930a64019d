// The files the demo server hands out: the packages in its root directory, their digests
// and the byte ranges clients ask for.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace devserver {

struct PackageInfo {
  std::string name;       // file name inside the root
  std::string path;
  std::uint64_t size = 0;
  std::string md5;        // 32 lower-case hex digits
  std::string version;    // from <name>_<version>_<arch>.deb, else "1.0.0"
};

// A single byte range of a file of `size` bytes, from the Range header text.
struct RangeRequest {
  enum class Outcome { Whole, Partial, Unsatisfiable };
  Outcome outcome = Outcome::Whole;
  std::uint64_t first = 0;
  std::uint64_t length = 0;  // bytes to send
};

// "bytes=N-", "bytes=N-M" and "bytes=-N". Anything else (several ranges, another unit, no
// header) asks for the whole file, as RFC 9110 allows a server to decide.
RangeRequest parseRange(const std::string& header, std::uint64_t size);

// True for a plain file name: no separators, no leading dot, no control characters.
bool isSafeFileName(const std::string& name);

class PackageFiles {
 public:
  explicit PackageFiles(std::string root);

  // The regular file `name` in the root (symbolic links are not followed).
  bool find(const std::string& name, std::string& path, std::uint64_t& size) const;

  // The first *.deb of the root by name, with its digest (computed once per size and mtime).
  bool demoPackage(PackageInfo& info);

  std::string md5Of(const std::string& path, std::uint64_t size);

 private:
  struct CachedDigest {
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    std::string md5;
  };
  std::string root_;
  std::mutex mutex_;
  std::map<std::string, CachedDigest> digests_;
};

}  // namespace devserver
