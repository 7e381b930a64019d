// The figures of lumora-install's download line (sizes, speed, time left) and how the line
// fits a terminal row, with time passed in.
#include "progress_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using namespace progress_line;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Unsigned long long keeps 2048 * kMiB, which is 2^31, exact where a 32-bit int would overflow.
constexpr unsigned long long kMiB = 1024 * 1024;

// The total picks the unit and the decimals for both figures: 300 of 500 KiB needs none, 1.5 of 9
// MiB gets two. The received count follows even when it is much smaller, as in "1.0/10.0 MiB".
TEST(ProgressLineFormat, Sizes) {
  const struct {
    unsigned long long received, total;
    const char* text;
  } rows[] = {
      {0, 1980, "0.00/1.93 KiB"},  // under 1 MiB in KiB: a small package is not 0.00/0.00
      {300 * 1024, 500 * 1024, "300/500 KiB"},
      {15 * 1024, 20 * 1024, "15.0/20.0 KiB"},
      {kMiB - 1, kMiB - 1, "1024/1024 KiB"},
      {kMiB, kMiB, "1.00/1.00 MiB"},
      {3 * kMiB / 2, 9 * kMiB, "1.50/9.00 MiB"},
      {kMiB, 10 * kMiB - 1024, "1.0/10.0 MiB"},  // 9.999 MiB would print as "10.00": one decimal
      {12 * kMiB + 300 * 1024, 105 * kMiB - 100 * 1024, "12.3/104.9 MiB"},
      {105 * kMiB, 105 * kMiB, "105.0/105.0 MiB"},
      {512 * kMiB, 2048 * kMiB, "512/2048 MiB"},
  };
  for (const auto& row : rows) EXPECT_EQ(formatSize(row.received, row.total), row.text);
}

// The unit changes on the rounded figure: 999.4 KiB/s prints as 999, while 999.6 would round to
// 1000 and so becomes 0.976 MiB/s, printed as "1.0 MiB/s". A negative speed counts as 0.
TEST(ProgressLineFormat, Speeds) {
  const struct {
    double bytesPerSecond;
    const char* text;
  } rows[] = {
      {0, "0 KiB/s"},          {-5, "0 KiB/s"},         {850 * 1024.0, "850 KiB/s"}, {999.4 * 1024, "999 KiB/s"},
      {999.6 * 1024, "1.0 MiB/s"}, {2.44 * kMiB, "2.4 MiB/s"}, {150.0 * kMiB, "150.0 MiB/s"},
  };
  for (const auto& row : rows) EXPECT_EQ(formatSpeed(row.bytesPerSecond), row.text) << row.bytesPerSecond;
}

// Hours appear once there are any: 754 s is 12 * 60 + 34, 3723 s is 3600 + 2 * 60 + 3. From 100
// hours (360000 s) on the text is empty, and a negative time shows as 0:00.
TEST(ProgressLineFormat, Durations) {
  const struct {
    long long seconds;
    const char* text;
  } rows[] = {{0, "0:00"},          {9, "0:09"},         {754, "12:34"}, {3599, "59:59"},
              {3723, "1:02:03"},    {359999, "99:59:59"}, {360000, ""},   {-3, "0:00"}};
  for (const auto& row : rows) EXPECT_EQ(formatDuration(seconds(row.seconds)), row.text) << row.seconds;
}

// A report at a time (milliseconds from the start) of a byte count; a count of -1 is time
// passing without a report.
struct Report {
  long long atMs;
  // Signed, unlike the count that Meter::sample is given, so that -1 can be told apart.
  long long received;
};

// Each row feeds its reports in order to a meter of its own and compares what it says after the
// last one.
TEST(ProgressLineMeter, SpeedAndTimeLeft) {
  // At the end 20 of 100 MiB are in, so 80 MiB at 1 MiB/s leave 80 seconds.
  std::vector<Report> steady;  // 1 MiB each second for 20 seconds
  for (int t = 0; t <= 20; ++t) steady.push_back({t * 1000LL, t * static_cast<long long>(kMiB)});
  // The last 8 seconds, from 12 to 20, bring 24 MiB, hence 3 MiB/s. By then 10 + 30 = 40 MiB are
  // in, and the other 60 take 20 seconds.
  std::vector<Report> faster;  // 1 MiB/s for 10 s, then 3 MiB/s: the window sees only the last
  for (int t = 0; t <= 20; ++t) {
    faster.push_back({t * 1000LL, static_cast<long long>((t <= 10 ? t : 10 + 3 * (t - 10)) * kMiB)});
  }
  // The ticks come every 250 ms up to 14 s, 9 s after the last report, so the 8-second window
  // holds no progress any more.
  std::vector<Report> stalled;  // 5 MiB in 5 s, then 9 s of nothing
  for (int t = 0; t <= 5; ++t) stalled.push_back({t * 1000LL, t * static_cast<long long>(kMiB)});
  for (int t = 1; t <= 36; ++t) stalled.push_back({5000 + t * 250LL, -1});

  const struct {
    const char* name;
    std::vector<Report> reports;
    unsigned long long total;
    // Empty means that nothing could be measured yet; 0.0 is a measured standstill. Both leave the
    // time left empty.
    std::optional<double> speedMiB;  // MiB per second
    // Whole seconds, rounded up: 1.5 MiB to go at 1 MiB/s is 1.5 s and gives 2.
    std::optional<long long> secondsLeft;
  } rows[] = {
      {"one report measures nothing", {{0, 0}}, 10 * kMiB, std::nullopt, std::nullopt},
      {"too short a span", {{0, 0}, {400, static_cast<long long>(kMiB)}}, 10 * kMiB, std::nullopt, std::nullopt},
      {"1 MiB in a second", {{0, 0}, {1000, static_cast<long long>(kMiB)}}, 10 * kMiB, 1.0, 9},
      {"time left rounds up", {{0, 0}, {1000, static_cast<long long>(kMiB)}}, 5 * kMiB / 2, 1.0, 2},
      {"steady", steady, 100 * kMiB, 1.0, 80},
      {"the last 8 seconds count", faster, 100 * kMiB, 3.0, 20},
      {"a stall brings the speed to 0", stalled, 10 * kMiB, 0.0, std::nullopt},
      {"nothing received yet is no speed", {{0, 0}, {1000, 0}, {3000, 0}}, 10 * kMiB, std::nullopt, std::nullopt},
      {"a transport starting again starts over",
       {{0, 0}, {1000, static_cast<long long>(kMiB)}, {2000, 0}, {2300, static_cast<long long>(kMiB)}},
       10 * kMiB, std::nullopt, std::nullopt},
      {"two reports far apart still measure", {{0, 0}, {10000, 10 * static_cast<long long>(kMiB)}}, 40 * kMiB, 1.0,
       30},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Meter meter;
    // Times are built from the clock's epoch, so the results do not depend on how fast the test
    // runs.
    const Clock::time_point start{};
    for (const auto& report : row.reports) {
      // The sign is tested before the cast below, which would turn -1 into a huge byte count.
      if (report.received < 0) {
        meter.tick(start + milliseconds(report.atMs));
      } else {
        meter.sample(start + milliseconds(report.atMs), static_cast<unsigned long long>(report.received), row.total);
      }
    }
    const auto speed = meter.bytesPerSecond();
    // An assertion, because the expected value is dereferenced next and must not be empty when a
    // speed came back.
    ASSERT_EQ(speed.has_value(), row.speedMiB.has_value());
    if (speed) {
      EXPECT_NEAR(*speed / kMiB, *row.speedMiB, 1e-9);
    }
    const auto left = meter.timeLeft();
    ASSERT_EQ(left.has_value(), row.secondsLeft.has_value());
    if (left) {
      EXPECT_EQ(left->count(), *row.secondsLeft);
    }
  }
}

// A changed total is taken as another download: the sample of 3 out of 20 MiB stands alone, and
// one sample gives no speed.
TEST(ProgressLineMeter, AnotherSizeOrAResetForgetsTheDownload) {
  Meter meter;
  meter.sample(Clock::time_point{}, kMiB, 10 * kMiB);
  meter.sample(Clock::time_point{} + seconds(1), 2 * kMiB, 10 * kMiB);
  // Without a speed at this point, its absence after the next sample would prove nothing.
  ASSERT_TRUE(meter.bytesPerSecond().has_value());
  meter.sample(Clock::time_point{} + seconds(2), 3 * kMiB, 20 * kMiB);
  EXPECT_FALSE(meter.bytesPerSecond().has_value());
  EXPECT_EQ(meter.total(), 20 * kMiB);
  meter.sample(Clock::time_point{} + seconds(3), 30 * kMiB, 20 * kMiB);  // never above the size
  EXPECT_EQ(meter.received(), 20 * kMiB);
  meter.reset();
  EXPECT_FALSE(meter.known());
  meter.tick(Clock::time_point{} + seconds(4));  // nothing to measure: no effect
  EXPECT_FALSE(meter.bytesPerSecond().has_value());
}

// Counts terminal cells, not bytes or characters: the eight wide characters take 16 cells and "...
// 42%" takes 8, which makes 24. A tab counts as no cell at all.
TEST(ProgressLineWidth, CellsOfTheWindowTexts) {
  const struct {
    const char* text;
    std::size_t cells;
  } rows[] = {
      {"", 0},
      {"Downloading, please wait...  42%", 32},
      {"正在下载，请稍等...  42%", 24},  // eight wide characters, the comma full-width
      {"正在下載，請稍等...  42%", 24},
      {"↻  Retry", 8},
      {"a\tb", 2},
      {"\xff\xfe", 2},  // bytes that are not UTF-8 count one cell each
      {"\xe6\xad", 2},  // a cut-off character, too
  };
  for (const auto& row : rows) EXPECT_EQ(displayWidth(row.text), row.cells) << row.text;
}

// A wide character is kept whole or dropped: 5 cells hold two of them and leave one cell empty.
// The cut ends at the first character that does not fit, so "正a" in 1 cell gives nothing rather
// than "a".
TEST(ProgressLineWidth, CutsBetweenCharacters) {
  EXPECT_EQ(cutToWidth("正在下载", 5), "正在");
  EXPECT_EQ(cutToWidth("正在下载", 8), "正在下载");
  EXPECT_EQ(cutToWidth("Verifying", 4), "Veri");
  EXPECT_EQ(cutToWidth("正a", 1), "");
}

// The pieces go in a fixed order: bar, time left, speed, size. The widths left are 83, 70, 59, 48
// and 32 cells, and below 32 the status itself is cut.
TEST(ProgressLineCompose, GivesUpPiecesUntilTheLineFits) {
  Parts parts;
  parts.bar = bar(50, 10);
  parts.status = "Downloading, please wait...  42%";
  parts.size = "12.3/104.9 MiB";
  parts.speed = "2.4 MiB/s";
  parts.timeLeft = "0:38 left";
  // All ASCII, so its size in bytes is also its width in cells. The rows point into this string,
  // which has to outlive them.
  const std::string full =
      "[#####-----] Downloading, please wait...  42%  12.3/104.9 MiB  2.4 MiB/s  0:38 left";
  const struct {
    std::size_t cells;
    const char* line;
  } rows[] = {
      {0, full.c_str()},
      {full.size(), full.c_str()},
      {full.size() - 1, "Downloading, please wait...  42%  12.3/104.9 MiB  2.4 MiB/s  0:38 left"},
      {69, "Downloading, please wait...  42%  12.3/104.9 MiB  2.4 MiB/s"},
      {50, "Downloading, please wait...  42%  12.3/104.9 MiB"},
      {40, "Downloading, please wait...  42%"},
      {11, "Downloading"},
  };
  for (const auto& row : rows) {
    const std::string line = compose(parts, row.cells);
    EXPECT_EQ(line, row.line) << row.cells;
    // A width of 0 means no limit, so there is nothing to compare with.
    if (row.cells > 0) {
      EXPECT_LE(displayWidth(line), row.cells);
    }
  }
  // Wide characters count twice.
  parts.status = "正在下载，请稍等...  42%";
  // The status takes 24 cells and the size 2 + 14, 40 in all; the speed would bring it to 51. In 9
  // cells four wide characters fit, and the comma would need a tenth.
  EXPECT_EQ(compose(parts, 45), "正在下载，请稍等...  42%  12.3/104.9 MiB");
  EXPECT_EQ(compose(parts, 9), "正在下载");
  // Missing figures leave no gaps.
  Parts plain;
  // The bar is followed by one space and the other pieces are two spaces apart; the empty size
  // adds no separator of its own.
  plain.bar = bar(100, 4);
  plain.status = "Installation completed";
  plain.speed = "1 KiB/s";
  EXPECT_EQ(compose(plain), "[####] Installation completed  1 KiB/s");
}

// The whole line without the bar is 31 + 2 + 24 = 57 cells. At 49 the action has 16 left, 15
// characters and the ellipsis; at 41 it has 8, the least it is shown with.
TEST(ProgressLineCompose, TheActionIsCutBeforeTheStatus) {
  Parts parts;
  parts.bar = bar(96, 10);
  parts.status = "Installing, please wait...  96%";  // 31 cells
  parts.action = "Unpacking lumora (amd64)";         // 24 cells
  const struct {
    std::size_t cells;
    const char* line;
  } rows[] = {
      {0, "[#########-] Installing, please wait...  96%  Unpacking lumora (amd64)"},
      {57, "Installing, please wait...  96%  Unpacking lumora (amd64)"},
      {49, "Installing, please wait...  96%  Unpacking lumor\u2026"},
      {41, "Installing, please wait...  96%  Unpacki\u2026"},
      {40, "Installing, please wait...  96%"},  // fewer than 8 cells of it: left out
      {12, "Installing, "},
  };
  for (const auto& row : rows) {
    const std::string line = compose(parts, row.cells);
    EXPECT_EQ(line, row.line) << row.cells;
    if (row.cells > 0) {
      EXPECT_LE(displayWidth(line), row.cells);
    }
  }
  parts.status = "正在安装，请稍等...  96%";  // 24 cells
  parts.action = "配置 lumora";
  // 35 cells less the status and two spaces leave 9: two wide characters, a space, three letters
  // and the ellipsis.
  EXPECT_EQ(compose(parts, 35), "正在安装，请稍等...  96%  配置 lum\u2026");
}

// Filled places are rounded down: 49 % of 4 is 1.96 and fills one. Percents outside 0 to 100 are
// taken as the nearer end.
TEST(ProgressLineCompose, Bars) {
  EXPECT_EQ(bar(0, 4), "[----]");
  EXPECT_EQ(bar(49, 4), "[#---]");
  EXPECT_EQ(bar(100, 4), "[####]");
  EXPECT_EQ(bar(130, 4), "[####]");
  EXPECT_EQ(bar(-1, 4), "[----]");
}

}  // namespace
