#include "utils/string_helper.h"

#include <sys/utsname.h>
#include <uuid/uuid.h>

#include <cctype>

namespace string_helper {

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
  char text[37] = {};
  uuid_unparse_upper(uuid, text);
  return text;
}

bool isCaseInsensitiveMatch(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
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
