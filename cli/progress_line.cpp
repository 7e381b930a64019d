/*
 * Measures a transfer's speed over a sliding window and builds the text of a progress line that
 * fits a given number of terminal cells. Meter keeps timed byte counts, from which it derives the
 * speed and then the time left. The format functions turn such figures into short strings, and
 * compose joins them, dropping parts until the line fits. Widths are counted in cells, not bytes,
 * through one shared UTF-8 decoder.
 */
#include "progress_line.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace progress_line {
namespace {

constexpr double kMiB = 1024.0 * 1024.0;
// A stalled transfer still adds a point this often, so the speed can fall; more frequent
// reports of the same count add nothing.
constexpr std::chrono::milliseconds kSameCountSpacing{250};
// Fewer cells of an action than this say nothing; the line leaves it out instead.
constexpr std::size_t kShortestAction = 8;

std::string printed(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// length is the number of bytes used and is at least 1, so loops that advance by it always end.
struct Decoded {
  char32_t codePoint;
  std::size_t length;
};

// One character of UTF-8; a byte that does not start a valid sequence stands for itself.
Decoded decodeAt(const std::string& text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || at + length > text.size()) return {lead, 1};
  // The mask strips the length bits from the lead byte. For C3 A9, C3 & 1F gives 3, and (3 << 6) |
  // 29 gives E9, all in hex.
  char32_t value = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {lead, 1};
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  return {value, length};
}

// Control characters, combining marks and zero-width characters take no cell, the ranges in kWide
// take two, and the rest take one.
int cellsOf(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return 0;
  if ((c >= 0x300 && c <= 0x36F) || (c >= 0x200B && c <= 0x200F)) return 0;
  static const std::pair<char32_t, char32_t> kWide[] = {
      {0x1100, 0x115F},  {0x2E80, 0x303E},  {0x3041, 0x33FF},  {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},
      {0xA000, 0xA4CF},  {0xAC00, 0xD7A3},  {0xF900, 0xFAFF},  {0xFE30, 0xFE4F},   {0xFF00, 0xFF60},
      {0xFFE0, 0xFFE6},  {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x3FFFD},
  };
  for (const auto& [first, last] : kWide) {
    if (c >= first && c <= last) return 2;
  }
  return 1;
}

}  // namespace

// A new total or a falling count means another transfer, so the old points go. Capping received at
// total keeps the unsigned subtraction in timeLeft from wrapping.
void Meter::sample(Clock::time_point now, unsigned long long received, unsigned long long total) {
  if (total != total_ || received < received_) samples_.clear();
  total_ = total;
  received_ = std::min(received, total);
  add(now);
}

// Repeats the last count at a later time, so the measured speed drops while nothing arrives.
void Meter::tick(Clock::time_point now) {
  if (known()) add(now);
}

void Meter::reset() {
  samples_.clear();
  received_ = 0;
  total_ = 0;
}

void Meter::add(Clock::time_point now) {
  if (!samples_.empty()) {
    const Sample& newest = samples_.back();
    if (now < newest.at) return;  // a clock that went back adds nothing
    if (newest.received == received_ && now - newest.at < kSameCountSpacing) return;
  }
  // The trimming below stops at two points, so a long gap between reports still leaves a span to
  // measure.
  samples_.push_back({now, received_});
  // Keep one point at or before the window's start as the anchor of the span.
  while (samples_.size() > 2 && samples_[1].at <= now - kWindow) samples_.pop_front();
}

std::optional<double> Meter::bytesPerSecond() const {
  if (samples_.size() < 2) return std::nullopt;
  const Sample& first = samples_.front();
  const Sample& last = samples_.back();
  const auto span = last.at - first.at;
  if (span < kMinimumSpan) return std::nullopt;
  // Nothing has arrived yet: there is no speed to measure, only a wait.
  if (last.received == 0) return std::nullopt;
  const double seconds = std::chrono::duration<double>(span).count();
  // Counts never fall within samples_, because sample clears it first, so this unsigned difference
  // cannot wrap.
  return static_cast<double>(last.received - first.received) / seconds;
}

std::optional<std::chrono::seconds> Meter::timeLeft() const {
  const auto speed = bytesPerSecond();
  // A stall that fills the whole window gives speed 0; returning here avoids dividing by it.
  if (!speed || *speed <= 0) return std::nullopt;
  // Rounded up, so 10 MiB left at 3 MiB/s gives 4 s, and 0 appears only when nothing is left.
  const double seconds = std::ceil(static_cast<double>(total_ - received_) / *speed);
  if (seconds > 1e9) return std::nullopt;
  return std::chrono::seconds(static_cast<long long>(seconds));
}

// The total alone picks the unit and decimals for both numbers, so the form stays steady as
// received grows: 1.5/12.0 MiB. The limits sit just below the round values because 9.996 would
// print as 10.00.
std::string formatSize(unsigned long long received, unsigned long long total) {
  if (static_cast<double>(total) < kMiB) {
    // A small package in MiB would read 0.00/0.00.
    const double totalKiB = static_cast<double>(total) / 1024.0;
    const char* format = totalKiB < 9.995 ? "%.2f" : totalKiB < 99.95 ? "%.1f" : "%.0f";
    return printed(format, static_cast<double>(received) / 1024.0) + "/" + printed(format, totalKiB) + " KiB";
  }
  const double totalMiB = static_cast<double>(total) / kMiB;
  const char* format = totalMiB < 9.995 ? "%.2f" : totalMiB < 999.95 ? "%.1f" : "%.0f";
  return printed(format, static_cast<double>(received) / kMiB) + "/" + printed(format, totalMiB) + " MiB";
}

std::string formatSpeed(double bytesPerSecond) {
  const double kib = std::max(bytesPerSecond, 0.0) / 1024.0;
  // From 999.5 on, "%.0f" would print 1000, so the unit changes here and the text becomes 1.0
  // MiB/s.
  if (kib < 999.5) return printed("%.0f", kib) + " KiB/s";
  return printed("%.1f", kib / 1024.0) + " MiB/s";
}

std::string formatDuration(std::chrono::seconds duration) {
  const long long total = std::max<long long>(duration.count(), 0);
  // From 100 hours on the result is empty, and compose leaves out empty parts. Below that, 65 s
  // gives 1:05 and 3725 s gives 1:02:05.
  if (total >= 100LL * 3600) return "";
  char text[32];
  const long long hours = total / 3600, minutes = total / 60 % 60, seconds = total % 60;
  if (hours > 0) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", hours, minutes, seconds);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", minutes, seconds);
  }
  return text;
}

std::size_t displayWidth(const std::string& utf8) {
  std::size_t cells = 0;
  for (std::size_t at = 0; at < utf8.size();) {
    const Decoded d = decodeAt(utf8, at);
    cells += static_cast<std::size_t>(cellsOf(d.codePoint));
    at += d.length;
  }
  return cells;
}

std::string cutToWidth(const std::string& utf8, std::size_t cells) {
  std::size_t used = 0, at = 0;
  while (at < utf8.size()) {
    const Decoded d = decodeAt(utf8, at);
    const auto width = static_cast<std::size_t>(cellsOf(d.codePoint));
    // A two-cell character that would cross the limit is left out whole, so the result can be one
    // cell short. Zero-width marks after the last character still fit.
    if (used + width > cells) break;
    used += width;
    at += d.length;
  }
  return utf8.substr(0, at);
}

std::string compose(const Parts& parts, std::size_t cells) {
  const std::string status = parts.action.empty() ? parts.status : parts.status + "  " + parts.action;
  // figures counts from the front of size, speed and time left, so lowering it drops the time left
  // first and the size last.
  const auto join = [&](bool withBar, int figures) {
    std::string line = withBar && !parts.bar.empty() ? parts.bar + " " + status : status;
    const std::string* optional[] = {&parts.size, &parts.speed, &parts.timeLeft};
    for (int i = 0; i < figures; ++i) {
      if (!optional[i]->empty()) line += "  " + *optional[i];
    }
    return line;
  };
  // Zero cells means no width limit, so the full line is returned.
  if (cells == 0) return join(true, 3);
  const std::vector<std::string> candidates = {join(true, 3), join(false, 3), join(false, 2), join(false, 1),
                                               join(false, 0)};
  for (const auto& line : candidates) {
    if (displayWidth(line) <= cells) return line;
  }
  const std::size_t statusCells = displayWidth(parts.status) + 2;
  // With a 10-cell status and 30 cells, statusCells is 12 with the two spaces; the action is cut
  // to 17 and the ellipsis takes the last cell.
  if (!parts.action.empty() && statusCells + kShortestAction <= cells) {
    return parts.status + "  " + cutToWidth(parts.action, cells - statusCells - 1) + "\u2026";
  }
  return cutToWidth(parts.status, cells);
}

std::string bar(int percent, int width) {
  // Integer division rounds down, so the bar is full only at 100: 99 percent of 20 gives 19 marks.
  // width must not be negative, as it is cast to an unsigned size.
  const int filled = std::clamp(percent, 0, 100) * width / 100;
  return "[" + std::string(static_cast<std::size_t>(filled), '#') + std::string(static_cast<std::size_t>(width - filled), '-') +
         "]";
}

}  // namespace progress_line
