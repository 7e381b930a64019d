#include "fs/path_helper.h"

namespace path_helper {

// Generic format: runs of "/" become one, except a leading "//" before a name, which POSIX
// leaves to the implementation and so is kept as it is.
std::filesystem::path pathFromUtf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  if (text.size() > 2 && text[0] == '/' && text[1] == '/' && text[2] != '/') {
    out = "//";
    i = 2;
  }
  for (; i < text.size(); ++i) {
    if (text[i] == '/' && !out.empty() && out.back() == '/') continue;
    out += text[i];
  }
  return std::filesystem::path(out);
}

std::filesystem::path pathFromNarrow(const std::string& text) { return pathFromUtf8(text); }

std::string pathToNarrow(const std::filesystem::path& path) { return path.native(); }

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return pathToNarrow(pathFromUtf8(dir) / pathFromUtf8(name));
}

}  // namespace path_helper
