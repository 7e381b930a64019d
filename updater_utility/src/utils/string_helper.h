// Small string helpers shared by the engine. None of them throws.
#pragma once

#include <string>

namespace string_helper {

enum class OperatingSystemVersionKind : int { ProductVersion = 0, KernelRelease = 1 };

// The last path segment of a URL without query or fragment, with characters that are not
// allowed in file names replaced by "_". May be empty.
std::string getFileNameFromUrl(const std::string& url);

// A new random UUID, 36 upper-case characters.
std::string generateUUID();

bool isCaseInsensitiveMatch(const std::string& a, const std::string& b);

// "Linux " + kernel release, or "Linux Unknown".
std::string getOperatingSystemVersion(OperatingSystemVersionKind kind);

}  // namespace string_helper
