// Narrow UTF-8 strings <-> path objects, byte for byte.
#pragma once

#include <filesystem>
#include <string>

namespace path_helper {

std::filesystem::path pathFromUtf8(const std::string& text);
std::filesystem::path pathFromNarrow(const std::string& text);
std::string pathToNarrow(const std::filesystem::path& path);

}  // namespace path_helper
