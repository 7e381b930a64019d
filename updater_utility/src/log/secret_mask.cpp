#include "log/secret_mask.h"

namespace secret_mask {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool isQuote(char c) { return c == '\'' || c == '"' || c == '`'; }

// One word: its user information, if it has any, becomes the mask. Where that begins is not
// knowable (a proxy setting need not have a scheme, and a password may hold anything), so the
// mask reaches back to the word's start unless a scheme marks where the authority begins.
void appendMasked(std::string_view word, std::string& out) {
  const std::size_t at = word.rfind('@');
  if (at == std::string_view::npos) {
    out.append(word);
    return;
  }
  const std::size_t scheme = word.find("://");
  const std::size_t start = scheme != std::string_view::npos && scheme < at ? scheme + 3 : 0;
  out.append(word.substr(0, start));
  if (at > start) out.append(kMask);
  out.append(word.substr(at));
}

// The partner of the quote at `open` on the same line, or npos.
std::size_t closingQuote(std::string_view text, std::size_t open) {
  for (std::size_t i = open + 1; i < text.size() && text[i] != '\n'; ++i) {
    if (text[i] == text[open]) return i;
  }
  return std::string_view::npos;
}

}  // namespace

std::string mask(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (isSpace(c)) {
      out.push_back(c);
      ++i;
    } else if (isQuote(c)) {
      // A quoted span is one word, spaces and all, as libcurl quotes a proxy setting; a quote
      // without its partner on the line only separates.
      const std::size_t close = closingQuote(text, i);
      out.push_back(c);
      if (close == std::string_view::npos) {
        ++i;
        continue;
      }
      appendMasked(text.substr(i + 1, close - i - 1), out);
      out.push_back(c);
      i = close + 1;
    } else {
      std::size_t end = i;
      while (end < text.size() && !isSpace(text[end]) && !isQuote(text[end])) ++end;
      appendMasked(text.substr(i, end - i), out);
      i = end;
    }
  }
  return out;
}

}  // namespace secret_mask
