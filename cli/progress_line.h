// The parts of lumora-install's progress line that are not the window's texts: the package's
// bytes in MiB, the speed and the time left of a download, and fitting the line into a
// terminal row. Plain functions and one small value type; time is passed in, nothing here
// reads a clock or the terminal. Not thread-safe: the terminal thread owns its Meter.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>

namespace progress_line {

using Clock = std::chrono::steady_clock;

// Measures one download from reports of (bytes received, package size).
class Meter {
 public:
  // A report at `now`. Fewer bytes than before (a transport starting again) or another size
  // starts the measurement over.
  void sample(Clock::time_point now, unsigned long long received, unsigned long long total);
  // Time passing without a report: nothing more arrived by `now`, so the speed falls.
  void tick(Clock::time_point now);
  void reset();

  bool known() const { return total_ > 0; }
  unsigned long long received() const { return received_; }
  unsigned long long total() const { return total_; }
  // Bytes per second over the last kWindow; empty until kMinimumSpan has been measured.
  std::optional<double> bytesPerSecond() const;
  // Rounded up to whole seconds; empty without a speed above zero.
  std::optional<std::chrono::seconds> timeLeft() const;

  static constexpr std::chrono::milliseconds kWindow{8000};
  static constexpr std::chrono::milliseconds kMinimumSpan{500};

 private:
  struct Sample {
    Clock::time_point at;
    unsigned long long received;
  };
  void add(Clock::time_point now);

  unsigned long long received_ = 0;
  unsigned long long total_ = 0;
  // Oldest first; the oldest may lie before the window, as the anchor of the measured span.
  std::deque<Sample> samples_;
};

// "12.3/104.9 MiB"; both with the decimals that suit the size (two below 10 MiB, one below
// 1000 MiB, none above).
std::string formatSize(unsigned long long received, unsigned long long total);
// "850 KiB/s" below 1000 KiB/s, else "2.4 MiB/s".
std::string formatSpeed(double bytesPerSecond);
// "0:09", "12:34", "1:02:03"; empty from 100 hours on (too far to mean anything).
std::string formatDuration(std::chrono::seconds duration);

// Width of UTF-8 text in terminal cells: East Asian wide and full-width characters take two,
// control characters none.
std::size_t displayWidth(const std::string& utf8);
// The longest start of `utf8` that fits in `cells`, cut between characters.
std::string cutToWidth(const std::string& utf8, std::size_t cells);

// The pieces of one line, most important first: status, then the package manager's action,
// size, speed, time left, bar.
struct Parts {
  std::string bar;  // "[###---]"; empty: none
  std::string status;
  std::string action;  // what the package manager is doing; empty: none
  std::string size;
  std::string speed;
  std::string timeLeft;
};

// The line with every piece present, separated like the window's texts. With `cells` above
// zero, the line gives up the bar, then the time left, the speed and the size until it fits;
// then the action is cut short ("…"), or left out where little of it would show; a status
// alone that is still too wide is cut.
std::string compose(const Parts& parts, std::size_t cells = 0);

// "[" + filled "#" + "-" + "]" for a percent (clamped to 0..100) over `width` cells.
std::string bar(int percent, int width);

}  // namespace progress_line
