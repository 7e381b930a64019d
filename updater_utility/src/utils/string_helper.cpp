/*
 * These are plain byte-wise helpers for names, ASCII text, hexadecimal digits, UUIDs and the
 * kernel release, with no state shared between calls.
 */
#include "utils/string_helper.h"

#include <sys/utsname.h>
#include <uuid/uuid.h>

namespace string_helper {
namespace {

// Only bytes from "A" to "Z" change, so the bytes of a multi-byte UTF-8 character pass through
// untouched.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string getFileNameFromUrl(const std::string& url) {
  const auto slash = url.find_last_of('/');
  std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
  const auto cut = name.find_first_of("?#");
  if (cut != std::string::npos) name.erase(cut);
  for (char& c : name) {
    switch (c) {
      case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
        c = '_';
        break;
      default:
        break;
    }
  }
  return name;
}

std::string generateUUID() {
  uuid_t uuid;
  uuid_generate(uuid);
  // 36 characters of text and the terminating NUL that uuid_unparse_upper writes.
  char text[37] = {};
  uuid_unparse_upper(uuid, text);
  return text;
}

std::string join(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::string toLower(std::string text) {
  for (char& c : text) c = lowerAscii(c);
  return text;
}

bool isCaseInsensitiveMatch(const std::string& a, const std::string& b) {
  // Needed before the loop, which uses the length of `a` to index both strings.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isHexDigest(const std::string& text, std::size_t digits) {
  if (text.size() != digits) return false;
  for (char c : text) {
    if (hexDigitValue(c) < 0) return false;
  }
  return true;
}

std::string getOperatingSystemVersion(OperatingSystemVersionKind /*kind*/) {
  // Both kinds describe the kernel on Linux; the product version has no stable source.
  struct utsname name {};
  if (uname(&name) != 0) return "Linux Unknown";
  return std::string("Linux ") + name.release;
}

}  // namespace string_helper
