// Small string helpers shared by the engine. None of them throws.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace string_helper {

enum class OperatingSystemVersionKind : int { ProductVersion = 0, KernelRelease = 1 };

// The last path segment of a URL without query or fragment, with characters that are not
// allowed in file names replaced by "_". May be empty.
std::string getFileNameFromUrl(const std::string& url);

// A new random UUID, 36 upper-case characters.
std::string generateUUID();

// `parts` with `separator` between each two of them.
std::string join(const std::vector<std::string>& parts, const std::string& separator);

// `text` with the ASCII letters in lower case and every other byte as it was, whatever the
// locale: digests, subjects and media types are ASCII, and a locale must not change a check.
std::string toLower(std::string text);

// Whether `a` and `b` are equal but for the case of ASCII letters.
bool isCaseInsensitiveMatch(const std::string& a, const std::string& b);

// The value of one hexadecimal digit of either case, or -1 for any other byte.
int hexDigitValue(char c);

// Whether `text` is exactly `digits` hexadecimal digits of either case (an MD5 digest is 32).
bool isHexDigest(const std::string& text, std::size_t digits);

// "Linux " + kernel release, or "Linux Unknown".
std::string getOperatingSystemVersion(OperatingSystemVersionKind kind);

}  // namespace string_helper
