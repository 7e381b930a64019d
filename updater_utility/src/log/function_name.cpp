#include "log/function_name.h"

namespace velto_log {
namespace {

// Position of the '(' matching the ')' at `close`, or npos.
std::size_t openingParenthesis(std::string_view text, std::size_t close) {
  int depth = 0;
  for (std::size_t i = close + 1; i-- > 0;) {
    if (text[i] == ')') ++depth;
    if (text[i] == '(' && --depth == 0) return i;
  }
  return std::string_view::npos;
}

}  // namespace

std::string plainFunctionName(const char* signature) {
  if (!signature) return {};
  std::string_view text(signature);
  // A lambda is named after the function it was written in (GCC writes "::<lambda(...)>",
  // clang "::(lambda at FILE:LINE:COLUMN)" or "::(anonymous class)").
  for (const std::string_view mark : {"::<lambda", "::(lambda", "::(anonymous class)"}) {
    if (const auto lambda = text.find(mark); lambda != std::string_view::npos) text = text.substr(0, lambda);
  }
  if (const auto with = text.find(" [with "); with != std::string_view::npos) text = text.substr(0, with);
  // The parameter list, and any qualifiers after it, go.
  if (const auto close = text.rfind(')'); close != std::string_view::npos) {
    const auto open = openingParenthesis(text, close);
    if (open != std::string_view::npos && open > 0) text = text.substr(0, open);
  }
  // Then the return type and the scopes: what follows the last space or "::" outside
  // template brackets.
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') ++depth;
    if (c == '>' && depth > 0) --depth;
    if (depth != 0) continue;
    if (c == ' ') start = i + 1;
    if (c == ':' && i + 1 < text.size() && text[i + 1] == ':') start = i + 2;
  }
  return std::string(text.substr(start));
}

}  // namespace velto_log
