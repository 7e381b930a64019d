#include "terminal_front_end.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <sstream>
#include <thread>

#include "progress_line.h"
#include "support/log_capture.h"
#include "support/scripted_updater.h"
#include "support/settings_override.h"
#include "teach_report.h"

using test_support::Event;
using test_support::ScriptedUpdater;
using S = UpdateStatus;
namespace tfe = terminal_front_end;

namespace {

// The log is opened once per process; when the cases share one process (the binary run
// directly) they share its folder too, so it must outlive every case.
const test_support::TempDir& logHome() {
  static const test_support::TempDir home;
  return home;
}

// The text after each "\r\033[K", up to the next line break or redraw.
std::vector<std::string> redrawnLines(const std::string& text) {
  const std::string mark = "\r\033[K";
  std::vector<std::string> lines;
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
    const auto start = at + mark.size();
    lines.push_back(text.substr(start, text.find_first_of("\r\n", start) - start));
  }
  return lines;
}

std::vector<std::string> linesContaining(const std::string& text, const std::string& part) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(part) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

constexpr unsigned long long kMiB = 1024 * 1024;

class TerminalFrontEnd : public testing::Test {
 protected:
  void SetUp() override {
    test_support::startTestLog(logHome());
    test_settings::set(build_settings::Setting::TelemetryUrl, "https://127.0.0.1:9/telemetry");
    options.privacyUrl = "https://example.test/privacy";
  }

  int runWith(ScriptedUpdater::Script script, const std::string& input) {
    DownloaderController controller([this, script] {
      ++updatersMade;
      auto updater = std::make_unique<ScriptedUpdater>(script);
      lastUpdater = updater.get();
      return std::unique_ptr<AbstractUpdater>(std::move(updater));
    });
    std::istringstream in(input);
    const int status = tfe::run(controller, options, in, out, interrupted);
    retries = lastUpdater ? lastUpdater->retries : 0;
    return status;
  }

  nlohmann::json record() { return nlohmann::json::parse(TeachReport::getInstance()->serializedRecord()); }

  // Every reading of the clock is a tenth of a second after the one before.
  void useSteppingClock() {
    options.clock = [this] { return progress_line::Clock::time_point{} + std::chrono::milliseconds(100 * ++clockReads); };
  }

  // A 100 MiB download in half-percent reports (each whole percent twice, as transports
  // repeat themselves), verification, and an install that succeeds.
  static ScriptedUpdater::Script wholeRun() {
    auto script = test_support::scripted(0,
                                         {{S::DownloadCompleted, 85}, {S::VerificationPassed, 90}, {S::Progress, 95},
                                          {S::Installing, 95}, {S::Installing, 96}, {S::Installing, 100}},
                                         AbstractUpdater::kSuccess);
    for (int half = 0; half <= 200; ++half) script.downloadPercents.push_back(half / 2);
    script.packageSize = 100 * kMiB;
    return script;
  }

  tfe::Options options;
  std::ostringstream out;
  std::atomic<bool> interrupted{false};
  std::atomic<long long> clockReads{0};
  int updatersMade = 0;
  int retries = 0;
  ScriptedUpdater* lastUpdater = nullptr;
};

const std::vector<Event> kCancelledInstall = {{S::DownloadCompleted, 85}, {S::VerificationPassed, 90},
                                              {S::Progress, 95},          {S::Installing, 95},
                                              {S::InstallCancelled, 0}};

TEST_F(TerminalFrontEnd, SuccessfulRunExitsZero) {
  options.assumeYes = true;
  const auto script = test_support::scripted(
      0, {{S::Progress, 40}, {S::DownloadCompleted, 85}, {S::Installing, 95}, {S::Installing, 96}, {S::Installing, 100}},
      AbstractUpdater::kSuccess);
  EXPECT_EQ(runWith(script, ""), tfe::kInstalled);
  const std::string text = out.str();
  EXPECT_NE(text.find("https://example.test/privacy"), std::string::npos);
  EXPECT_NE(text.find("Downloading, please wait...  40%"), std::string::npos) << text;
  EXPECT_NE(text.find("Enter your password to complete installation"), std::string::npos);
  EXPECT_NE(text.find("[##############################] Installation completed"), std::string::npos) << text;
  EXPECT_EQ(record()["final_status"], true);
  EXPECT_FALSE(record().contains("downloader_exit_type"));
}

TEST_F(TerminalFrontEnd, FailurePrintsTheCodeAndRecordsTheExit) {
  options.assumeYes = true;
  EXPECT_EQ(runWith(test_support::scripted(0, {{S::Progress, 10}, {S::DownloadFailed, 0}}), ""), tfe::kFailed);
  EXPECT_NE(out.str().find("Download failed. Check your network and try again.\nFailure code: DOWNLOAD_FAILED\n"),
            std::string::npos)
      << out.str();
  EXPECT_EQ(record()["downloader_exit_stage"], "failure");
  EXPECT_EQ(record()["downloader_exit_reason"], "download_failed");
}

TEST_F(TerminalFrontEnd, CancelledPromptOffersARetry) {
  auto script = test_support::scripted(0, kCancelledInstall);
  script.retryEvents = {{S::Installing, 95}, {S::Installing, 96}, {S::Installing, 100}};
  script.retryResult = true;
  // Enter accepts the agreement; "y" asks for the retry.
  EXPECT_EQ(runWith(script, "\ny\n"), tfe::kInstalled);
  EXPECT_EQ(retries, 1);
  EXPECT_NE(out.str().find("Failure code: USER_CANCEL_INSTALL"), std::string::npos);
  EXPECT_EQ(record()["final_status"], true);
}

TEST_F(TerminalFrontEnd, CancelledPromptUnderYesIsNotRetried) {
  options.assumeYes = true;
  EXPECT_EQ(runWith(test_support::scripted(0, kCancelledInstall), "y\ny\n"), tfe::kCancelled);
  EXPECT_EQ(retries, 0);
  EXPECT_EQ(record()["downloader_exit_reason"], "install_cancelled");
}

TEST_F(TerminalFrontEnd, DeclinedAgreementRunsNothing) {
  EXPECT_EQ(runWith(test_support::scripted(0, {}, AbstractUpdater::kSuccess), "n\n"), tfe::kCancelled);
  EXPECT_EQ(updatersMade, 1);  // only the controller's own, never started
  EXPECT_EQ(record()["downloader_exit_stage"], "configuration");
  EXPECT_EQ(record()["downloader_exit_reason"], "privacy_agreement_not_accepted");
}

TEST_F(TerminalFrontEnd, InterruptStopsTheDownload) {
  options.assumeYes = true;
  auto script = test_support::scripted(0, {{S::Progress, 20}});
  script.runUntilStopped = true;
  std::thread interrupter([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    interrupted.store(true);
  });
  const std::string line = "Downloader manually closed: stage=failure, reason=download_failed";
  const int before = test_support::countLogLines(line);
  EXPECT_EQ(runWith(script, ""), tfe::kCancelled);
  interrupter.join();
  EXPECT_EQ(record()["downloader_exit_type"], "manual");
  EXPECT_EQ(record()["downloader_exit_reason"], "download_failed");
  EXPECT_EQ(test_support::countLogLines(line) - before, 1);
}

// After verification the engine reports 95 % once more before the password request: that
// moment is still verification, on a terminal and piped alike.
TEST_F(TerminalFrontEnd, TheLastPercentsBeforeThePasswordRequestSayVerifying) {
  for (const bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "terminal" : "piped");
    out.str("");
    options.assumeYes = true;
    options.interactiveLine = terminal;
    options.color = false;
    options.columns = 200;
    EXPECT_EQ(runWith(wholeRun(), ""), tfe::kInstalled);
    const std::string text = out.str();
    EXPECT_NE(text.find("Verifying, please wait...  95%"), std::string::npos) << text;
    EXPECT_EQ(text.find("Downloading, please wait...  95%"), std::string::npos) << text;
    EXPECT_LT(text.find("Verifying, please wait...  95%"), text.find("Enter your password to complete installation"));
  }
}

TEST_F(TerminalFrontEnd, PipedDownloadPrintsALineAtMostEveryFivePercent) {
  options.assumeYes = true;
  useSteppingClock();
  EXPECT_EQ(runWith(wholeRun(), ""), tfe::kInstalled);
  const std::string text = out.str();
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find('\033'), std::string::npos);

  const auto downloading = linesContaining(text, "Downloading, please wait...");
  EXPECT_LE(downloading.size(), 21u) << text;
  EXPECT_GE(downloading.size(), 15u) << text;
  // Each line after the first (before any byte was reported) shows the bytes, never fewer.
  double lastMiB = -1;
  for (std::size_t i = 1; i < downloading.size(); ++i) {
    const auto at = downloading[i].find("%  ");
    ASSERT_NE(at, std::string::npos) << downloading[i];
    const double mib = std::stod(downloading[i].substr(at + 3));
    EXPECT_GE(mib, lastMiB) << downloading[i];
    lastMiB = mib;
  }
  EXPECT_NE(downloading.back().find("100.0/100.0 MiB"), std::string::npos) << text;
  EXPECT_FALSE(linesContaining(text, " MiB/s  ").empty()) << text;
  EXPECT_FALSE(linesContaining(text, " left").empty()) << text;
  EXPECT_LE(linesContaining(text, "[").size(), 30u) << text;
}

TEST_F(TerminalFrontEnd, TerminalLineIsRedrawnInPlaceWithinTheWidth) {
  const struct {
    const char* lang;
    int columns;
    const char* figure;  // what must show at this width
    std::size_t redraws;  // at least
  } rows[] = {{"C", 120, " left", 20},
              {"C", 60, "/100.0 MiB", 20},
              {"zh_CN.UTF-8", 48, "/100.0 MiB", 20},
              {"zh_TW", 20, "正在下載，請稍等", 4}};  // too narrow for the percent: the text is cut
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.lang) + " " + std::to_string(row.columns));
    out.str("");
    options.assumeYes = true;
    options.interactiveLine = true;
    options.color = false;
    options.columns = row.columns;
    options.language = tfe::languageFromLocale(row.lang);
    useSteppingClock();
    EXPECT_EQ(runWith(wholeRun(), ""), tfe::kInstalled);
    const std::string text = out.str();
    const auto lines = redrawnLines(text);
    ASSERT_GE(lines.size(), row.redraws) << text;
    bool figure = false;
    for (const auto& line : lines) {
      EXPECT_LE(progress_line::displayWidth(line), static_cast<std::size_t>(row.columns - 1)) << line;
      figure = figure || line.find(row.figure) != std::string::npos;
    }
    EXPECT_TRUE(figure) << text;
    // Between the first redraw and the password request the line stays one line.
    const auto first = text.find("\r\033[K");
    const auto request = text.find(window_text::localized(options.language, window_text::kPasswordRequest));
    ASSERT_NE(request, std::string::npos);
    EXPECT_EQ(text.find('\n', first), request - 1);
  }
}

TEST_F(TerminalFrontEnd, ColourOnlyWhereWantedAndNeverInTheProgressLine) {
  for (const bool colour : {true, false}) {
    SCOPED_TRACE(colour);
    out.str("");
    options.interactiveLine = true;
    options.color = colour;
    options.columns = 200;
    auto script = test_support::scripted(0, kCancelledInstall);
    EXPECT_EQ(runWith(script, "\nn\n"), tfe::kCancelled);
    const std::string text = out.str();
    const bool redRequest = text.find("\033[31mEnter your password to complete installation\033[0m\n") != std::string::npos;
    const bool redFailure =
        text.find("\033[31mInstallation canceled. Run the downloader again to install.\033[0m\n") != std::string::npos;
    EXPECT_EQ(redRequest, colour) << text;
    EXPECT_EQ(redFailure, colour) << text;
    for (const auto& line : redrawnLines(text)) EXPECT_EQ(line.find('\033'), std::string::npos) << line;
    if (!colour) {
      EXPECT_EQ(text.find("\033[3"), std::string::npos) << text;
    }
  }
}

TEST_F(TerminalFrontEnd, TextsFollowTheLanguage) {
  options.assumeYes = true;
  options.language = tfe::languageFromLocale("zh_CN.UTF-8");
  EXPECT_EQ(runWith(test_support::scripted(0, {}, AbstractUpdater::kSuccess), ""), tfe::kInstalled);
  EXPECT_NE(out.str().find("安装完成"), std::string::npos);
}

TEST(TerminalFrontEndOptions, LanguageFromLang) {
  using L = window_text::Language;
  const std::pair<const char*, L> cases[] = {
      {"zh_CN.UTF-8", L::SimplifiedChinese}, {"zh_SG", L::SimplifiedChinese}, {"zh_TW.UTF-8", L::TraditionalChinese},
      {"zh_HK", L::TraditionalChinese},      {"en_US.UTF-8", L::English},     {"C", L::English},
      {"", L::English},                      {nullptr, L::English},
  };
  for (const auto& [lang, language] : cases) EXPECT_EQ(tfe::languageFromLocale(lang), language) << (lang ? lang : "null");
}

TEST(TerminalFrontEndOptions, ColourFollowsTheTerminalNoColorAndTerm) {
  const struct {
    bool terminal;
    const char* noColor;
    const char* term;
    bool wanted;
  } rows[] = {
      {true, nullptr, "xterm-256color", true}, {true, "", "xterm", true},     {true, "1", "xterm", false},
      {true, "0", "xterm", false},             {true, nullptr, "dumb", false}, {true, nullptr, nullptr, false},
      {true, nullptr, "", false},              {false, nullptr, "xterm", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(tfe::colorWanted(row.terminal, row.noColor, row.term), row.wanted)
        << row.terminal << " NO_COLOR=" << (row.noColor ? row.noColor : "(unset)") << " TERM=" << (row.term ? row.term : "(unset)");
  }
}

TEST(TerminalFrontEndOptions, Arguments) {
  struct Row {
    std::vector<std::string> args;
    bool accepted;
    tfe::Action action;
    bool assumeYes;
  } rows[] = {
      {{}, true, tfe::Action::Run, false},
      {{"--yes"}, true, tfe::Action::Run, true},
      {{"-y"}, true, tfe::Action::Run, true},
      {{"-h"}, true, tfe::Action::Help, false},
      {{"--version"}, true, tfe::Action::Version, false},
      {{"--version", "--help"}, true, tfe::Action::Help, false},
      {{"--help", "--version"}, true, tfe::Action::Help, false},
      {{"--bogus"}, false, tfe::Action::Run, false},
      {{"-V"}, false, tfe::Action::Run, false},
  };
  for (auto& row : rows) {
    std::vector<std::string> args = row.args;
    args.insert(args.begin(), "lumora-install");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    tfe::Options options;
    tfe::Action action = tfe::Action::Run;
    std::string error;
    const bool accepted = tfe::parseArguments(static_cast<int>(argv.size()), argv.data(), options, action, error);
    const std::string label = args.size() > 1 ? args[1] : "(none)";
    EXPECT_EQ(accepted, row.accepted) << label;
    if (!row.accepted) {
      EXPECT_NE(error.find(args.back()), std::string::npos) << label;
      continue;
    }
    EXPECT_EQ(action, row.action) << label;
    EXPECT_EQ(options.assumeYes, row.assumeYes) << label;
  }
}

}  // namespace
