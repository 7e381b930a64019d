/*
 * Converts faults between their text form and the Fault struct, takes them off the front of URL
 * paths and builds the HTML bodies of the page faults. Both directions of the conversion share one
 * table of names. A path goes from takeFaultPrefix to parseFault, which finds the kind in the
 * table and leaves the argument to a check specific to that kind.
 */
#include "faults.h"

#include <cerrno>
#include <cstdlib>

namespace devserver {
namespace {

constexpr int kDefaultSlowMs = 3000;
constexpr int kMaxSlowMs = 10 * 60 * 1000;
constexpr int kMaxRedirects = 50;

bool parseNumber(const std::string& text, std::int64_t low, std::int64_t high, std::int64_t& value) {
  // At most 18 digits fit in 64 bits, so strtoll cannot overflow. A sign or a space is refused by
  // the digit check.
  if (text.empty() || text.size() > 18) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  value = std::strtoll(text.c_str(), nullptr, 10);
  return value >= low && value <= high;
}

struct KindName {
  FaultKind kind;
  const char* name;
};

// A new FaultKind needs a row here: without one parseFault does not know its name and faultText
// calls it "none".
constexpr KindName kKinds[] = {
    {FaultKind::None, "none"},       {FaultKind::Status, "status"}, {FaultKind::Empty, "empty"},
    {FaultKind::NotJson, "notjson"}, {FaultKind::Close, "close"},   {FaultKind::Reset, "reset"},
    {FaultKind::Stall, "stall"},     {FaultKind::Slow, "slow"},     {FaultKind::Wrong, "wrong"},
    {FaultKind::Html, "html"},       {FaultKind::Challenge, "challenge"}, {FaultKind::Redirect, "redirect"},
    {FaultKind::BadRecord, "badrecord"}, {FaultKind::Chunked, "chunked"},
    {FaultKind::Endless, "endless"},     {FaultKind::Longer, "longer"},
};

// `present` tells "close" from "close:": the first keeps the default, the second has an empty
// argument, which parseNumber refuses.
bool parseArgument(Fault& fault, const std::string& argument, bool present) {
  std::int64_t value = 0;
  switch (fault.kind) {
    case FaultKind::Status:
      if (!parseNumber(argument, 200, 599, value)) return false;
      fault.status = static_cast<int>(value);
      return true;
    case FaultKind::Close:
    case FaultKind::Reset:
    case FaultKind::Stall:
    case FaultKind::BadRecord:
    case FaultKind::Longer:
      if (!present) return true;
      // The upper bound has 19 digits, so the 18-digit limit of parseNumber is what actually stops
      // a large value.
      if (!parseNumber(argument, 0, INT64_MAX / 2, value)) return false;
      fault.bytes = value;
      return true;
    case FaultKind::Slow:
      fault.delayMs = kDefaultSlowMs;
      if (!present) return true;
      if (!parseNumber(argument, 0, kMaxSlowMs, value)) return false;
      fault.delayMs = static_cast<int>(value);
      return true;
    case FaultKind::Challenge:
      if (!present) return true;
      for (std::size_t i = 0; i < kChallengeMarkers.size(); ++i) {
        if (argument == kChallengeMarkers[i]) {
          fault.marker = static_cast<int>(i);
          return true;
        }
      }
      if (!parseNumber(argument, 1, static_cast<std::int64_t>(kChallengeMarkers.size()), value)) return false;
      // The text counts from 1 and the field from 0: "challenge:2" stores 1, and faultText writes
      // 2 again.
      fault.marker = static_cast<int>(value - 1);
      return true;
    case FaultKind::Redirect:
      fault.redirects = 1;
      if (!present) return true;
      if (!parseNumber(argument, 1, kMaxRedirects, value)) return false;
      fault.redirects = static_cast<int>(value);
      return true;
    default:
      // These kinds take no argument, so even a bare colon, as in "empty:", is an error.
      return !present;
  }
}

}  // namespace

bool parseFault(const std::string& text, Fault& fault) {
  const auto colon = text.find(':');
  const std::string name = text.substr(0, colon);
  const bool present = colon != std::string::npos;
  const std::string argument = present ? text.substr(colon + 1) : std::string();
  // Built in a local so that the caller's fault stays unchanged when parsing fails.
  Fault parsed;
  // This alias is not in the table, so faultText gives it back as status:404.
  if (name == "notfound" && !present) {
    parsed.kind = FaultKind::Status;
    parsed.status = 404;
    fault = parsed;
    return true;
  }
  for (const auto& entry : kKinds) {
    if (name != entry.name) continue;
    parsed.kind = entry.kind;
    if (parsed.kind == FaultKind::Status && !present) return false;
    if (!parseArgument(parsed, argument, present)) return false;
    fault = parsed;
    return true;
  }
  return false;
}

std::string faultText(const Fault& fault) {
  std::string name = "none";
  for (const auto& entry : kKinds) {
    if (entry.kind == fault.kind) name = entry.name;
  }
  switch (fault.kind) {
    case FaultKind::Status: return name + ":" + std::to_string(fault.status);
    case FaultKind::Close:
    case FaultKind::Reset:
    case FaultKind::Stall:
    case FaultKind::BadRecord:
    // Only a negative count means the default, so "close:0" keeps its number while -1 becomes
    // plain "close".
    case FaultKind::Longer: return fault.bytes < 0 ? name : name + ":" + std::to_string(fault.bytes);
    case FaultKind::Slow: return name + ":" + std::to_string(fault.delayMs);
    case FaultKind::Challenge: return name + ":" + std::to_string(fault.marker + 1);
    case FaultKind::Redirect: return name + ":" + std::to_string(fault.redirects);
    default: return name;
  }
}

// A true result does not mean that a fault was parsed: callers must look at `malformed` first, and
// in that case the path is unchanged. "/fault/none" is malformed because no second slash follows.
bool takeFaultPrefix(std::string& path, Fault& fault, bool& malformed) {
  static const std::string kPrefix = "/fault/";
  malformed = false;
  if (path.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  const auto end = path.find('/', kPrefix.size());
  if (end == std::string::npos || !parseFault(path.substr(kPrefix.size(), end - kPrefix.size()), fault)) {
    malformed = true;
    return true;
  }
  // For /fault/close:10/packages/a.deb the second slash is at 15, so /packages/a.deb remains with
  // its leading slash.
  path.erase(0, end);
  return true;
}

// The padding goes in front of the last 15 characters, the closing tags and newline. The text
// itself must stay within 500 bytes, or the unsigned subtraction wraps and building the padding
// throws.
std::string htmlErrorPage() {
  std::string page =
      "<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title></head>\n"
      "<body><h1>502 Bad Gateway</h1>\n"
      "<p>The upstream server did not answer in time. Please try again later.</p>\n"
      "<hr><p>edge-cache</p>\n</body></html>\n";
  // Padded to a fixed 500 bytes, the size of a typical gateway error page.
  page.insert(page.size() - 15, std::string(500 - page.size(), ' '));
  return page;
}

std::string challengePage(int marker) {
  // The modulo keeps the index inside the table for whatever marker is passed.
  const std::string token = kChallengeMarkers[static_cast<std::size_t>(marker) % kChallengeMarkers.size()];
  std::string page =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Just a moment...</title>\n"
      "<script>var cfg = {\"name\": \"" + token + "\"};\n"
      "function run(){ document.cookie = '" + token + "=' + Date.now(); location.reload(); }\n"
      "</script></head>\n<body onload=\"run()\"><p>Checking your browser before accessing the site.</p>\n";
  // A real challenge page is a couple of kilobytes of script; pad to 2000 bytes.
  const std::string tail = "</body></html>\n";
  // The 8 stands for the comment's opening and its closing with the newline. A page of 700 bytes
  // with the 15-byte tail gets 1277 dots, which makes 2000 in all.
  page += "<!--" + std::string(2000 - page.size() - tail.size() - 8, '.') + "-->\n";
  page += tail;
  return page;
}

}  // namespace devserver
