// The two records that travel through the engine: what we ask the configuration service
// for, and what it tells us about the package.
#pragma once

#include <string>
#include <vector>

struct version_info {
  std::string product;
  std::string platform;
  std::string arch;
};

struct download_info {
  std::vector<std::string> urls;
  std::string md5;
  unsigned long long size = 0;
  std::string version;
  std::vector<std::string> subject;
  std::string ua;
  int errorCode = 0;
  int dnsFallbackResult = 0;
  // Of the last endpoint asked: its URL and the system's error of a failed connect.
  std::string endpoint;
  int osError = 0;
};
