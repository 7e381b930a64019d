// Narrow UTF-8 strings <-> path objects, byte for byte.
#pragma once

#include <filesystem>
#include <string>

namespace path_helper {

std::filesystem::path pathFromUtf8(const std::string& text);
std::filesystem::path pathFromNarrow(const std::string& text);
std::string pathToNarrow(const std::filesystem::path& path);

// `name` (one file name, never a path) inside `dir`, one "/" between; `name` alone when `dir` is
// empty.
std::string joinPath(const std::string& dir, const std::string& name);

}  // namespace path_helper
