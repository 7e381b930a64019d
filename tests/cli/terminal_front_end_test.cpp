/*
 * Runs the terminal front end inside the test process, with a scripted updater in place of the
 * real engine. Each run hands a DownloaderController a factory for that updater; the states and
 * notices it sends come back through the controller and end up as text in a captured stream.
 * Answers come from a string or a pipe, and an atomic flag plays Ctrl-C. The tests then compare
 * the returned status, the text and the exit record, which lives in an instance shared by the
 * process and is read right after the run it describes. The last tests call the locale, colour and
 * argument functions directly.
 */
#include "terminal_front_end.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <sstream>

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
  // Made on the first call and removed when the process exits, so every SetUp passes on the same
  // folder.
  static const test_support::TempDir home;
  return home;
}

// The text after each "\r\033[K", up to the next line break or redraw.
std::vector<std::string> redrawnLines(const std::string& text) {
  // A carriage return goes to the start of the row and ESC [K erases from there to its end, which
  // together clear the line for the next one.
  const std::string mark = "\r\033[K";
  std::vector<std::string> lines;
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
    const auto start = at + mark.size();
    // With no break after the last redraw, find_first_of gives npos; the count stays larger than
    // the rest of the text, and substr stops at the end.
    lines.push_back(text.substr(start, text.find_first_of("\r\n", start) - start));
  }
  return lines;
}

// Splits at line feeds alone, so a line redrawn in place with carriage returns would come back as
// one long line. That suits piped output; redrawnLines is for terminals.
std::vector<std::string> linesContaining(const std::string& text, const std::string& part) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(part) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

constexpr unsigned long long kMiB = 1024 * 1024;

// The install step as the engine tells it: its notices and states in order, then the report of
// its failure, which the controller hands on just before the Failed state.
class InstallStepEngine : public ScriptedUpdater {
 public:
  // Either a notice or a state: when a notice is set, the status beside it is not sent.
  struct Step {
    std::optional<InstallNotice> notice;
    Event status{};
  };
  // The base gets an empty script because startUpdate is replaced here and plays the steps
  // instead.
  InstallStepEngine(std::vector<Step> steps, InstallReport report, std::uint16_t result)
      : ScriptedUpdater(Script{}), steps_(std::move(steps)), report_(std::move(report)), result_(result) {}

  // Plays the steps one after another in the calling thread and returns the fixed result, whatever
  // the steps said. A test therefore has to pass a result that agrees with its last state.
  std::uint16_t startUpdate() override {
    for (const auto& step : steps_) {
      if (!step.notice) {
        send(step.status.first, step.status.second);
      } else if (installNoticeCallback) {
        // A step's notice is dropped when no callback is set.
        installNoticeCallback(*step.notice);
      }
    }
    // Stored after the last step but before returning, so it is in place for whoever started the
    // update.
    installReport = report_;
    return result_;
  }

 private:
  std::vector<Step> steps_;
  InstallReport report_;
  std::uint16_t result_;
};

// Leaves the notice empty, which is what makes startUpdate send the pair as a state.
InstallStepEngine::Step status(S kind, int value) { return {std::nullopt, {kind, value}}; }

// What the text holds depends on the kind: a version for Replaces, package names for
// NeedsPackages, the line of the package manager for Action. The count matters to the tests for
// NeedsPackages.
InstallStepEngine::Step notice(InstallNotice::Kind kind, const std::string& text = {}, int count = 0) {
  InstallNotice n;
  n.kind = kind;
  n.text = text;
  n.count = count;
  return {n, {}};
}

// Where each part starts in the text, each after the start of the one before; npos for a part
// missing there.
std::vector<std::size_t> positionsInOrder(const std::string& text, const std::vector<std::string>& parts) {
  std::vector<std::size_t> positions;
  std::size_t from = 0;
  for (const auto& part : parts) {
    const auto at = text.find(part, from);
    positions.push_back(at);
    // The list ends at the first missing part and is then shorter than the parts, unless that part
    // was the last. A caller has to check both the length and the last entry.
    if (at == std::string::npos) break;
    // In "\nA\nB\n" the part "\nA\n" is found at 0 and "\nB\n" at 2, inside the first. Going on
    // from the end of the match would miss it.
    from = at + 1;  // parts may share the line break between them
  }
  return positions;
}

// googletest makes a new fixture for each test, so options, output and flag start fresh there.
// Rows looped over within one test share them, which is why such loops clear the output and set
// their options again.
class TerminalFrontEnd : public testing::Test {
 protected:
  void SetUp() override {
    test_support::startTestLog(logHome());
    // A loopback address, so whatever is sent there stays on this machine.
    test_settings::set(build_settings::Setting::TelemetryUrl, "https://127.0.0.1:9/telemetry");
    // SuccessfulRunExitsZero looks for this text in the output.
    options.privacyUrl = "https://example.test/privacy";
  }

  // One whole run with a controller that lives just as long as this call. The script is copied
  // into the factory, so each updater made starts from the same one.
  int runWith(ScriptedUpdater::Script script, const std::string& input) {
    DownloaderController controller([this, script] {
      ++updatersMade;
      auto updater = std::make_unique<ScriptedUpdater>(script);
      // Noted before ownership goes to the caller with the unique_ptr.
      lastUpdater = updater.get();
      return std::unique_ptr<AbstractUpdater>(std::move(updater));
    });
    std::istringstream in(input);
    const int status = tfe::run(controller, options, in, out, interrupted);
    // Copied while the controller still exists; after the return the updater may be gone and
    // lastUpdater must not be followed.
    retries = lastUpdater ? lastUpdater->retries : 0;
    return status;
  }

  // Like runWith, with an InstallStepEngine. The input is empty, so callers set assumeYes first:
  // no question could be answered.
  int runInstallStep(std::vector<InstallStepEngine::Step> steps, InstallReport report = {},
                     std::uint16_t result = AbstractUpdater::kFailure) {
    // Captured by value: every engine the factory makes gets its own copy of the steps and the
    // report.
    DownloaderController controller([steps, report, result] {
      return std::unique_ptr<AbstractUpdater>(new InstallStepEngine(steps, report, result));
    });
    std::istringstream in;
    return tfe::run(controller, options, in, out, interrupted);
  }

  // Parsed anew at each call, so it shows the record as it stands at that moment.
  nlohmann::json record() { return nlohmann::json::parse(TeachReport::getInstance()->serializedRecord()); }

  // Every reading of the clock is a tenth of a second after the one before.
  void useSteppingClock() {
    // Time moves with the readings and not with the real clock, so a run that takes an instant
    // still covers spans long enough for a speed and a time left. The counter goes on over several
    // runs in one test, so time does not jump back.
    options.clock = [this] { return progress_line::Clock::time_point{} + std::chrono::milliseconds(100 * ++clockReads); };
  }

  // A 100 MiB download in half-percent reports (each whole percent twice, as transports
  // repeat themselves), verification, and an install that succeeds.
  static ScriptedUpdater::Script wholeRun() {
    // The states after the download. The Progress at 95 comes after verification has passed, which
    // TheLastPercentsBeforeThePasswordRequestSayVerifying depends on.
    auto script = test_support::scripted(0,
                                         {{S::DownloadCompleted, 85}, {S::VerificationPassed, 90}, {S::Progress, 95},
                                          {S::Installing, 95}, {S::Installing, 96}, {S::Installing, 100}},
                                         AbstractUpdater::kSuccess);
    // Integer division gives 0, 0, 1, 1 and so on up to 99, 99 and a single 100, which makes 201
    // reports.
    for (int half = 0; half <= 200; ++half) script.downloadPercents.push_back(half / 2);
    // A round size makes percent and MiB the same number: 40 % is 40 MiB.
    script.packageSize = 100 * kMiB;
    return script;
  }

  tfe::Options options;
  std::ostringstream out;
  // Handed to run by reference and set by the tests while run is under way, hence atomic.
  std::atomic<bool> interrupted{false};
  // Atomic, so that two threads reading the clock at once still get different times.
  std::atomic<long long> clockReads{0};
  int updatersMade = 0;
  // The count from the latest runWith, still valid after its updater is gone.
  int retries = 0;
  // Followed in runWith alone, while the controller there is alive.
  ScriptedUpdater* lastUpdater = nullptr;
};

// A run that gets through download and verification to the password request at Installing 95,
// where the prompt is dismissed.
const std::vector<Event> kCancelledInstall = {{S::DownloadCompleted, 85}, {S::VerificationPassed, 90},
                                              {S::Progress, 95},          {S::Installing, 95},
                                              {S::InstallCancelled, 0}};

// The input is empty, so the run has to get through on assumeYes without an answer.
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
  // The bar has 30 places, all filled on completion, and the percent is gone from the line.
  EXPECT_NE(text.find("[##############################] Installation completed"), std::string::npos) << text;
  EXPECT_EQ(record()["final_status"], true);
  // A run that succeeded must leave no exit type in the record.
  EXPECT_FALSE(record().contains("downloader_exit_type"));
}

TEST_F(TerminalFrontEnd, FailurePrintsTheCodeAndRecordsTheExit) {
  options.assumeYes = true;
  EXPECT_EQ(runWith(test_support::scripted(0, {{S::Progress, 10}, {S::DownloadFailed, 0}}), ""), tfe::kFailed);
  // One search string over both lines, so the code has to follow directly under the failure text.
  EXPECT_NE(out.str().find("Download failed. Check your network and try again.\nFailure code: DOWNLOAD_FAILED\n"),
            std::string::npos)
      << out.str();
  EXPECT_EQ(record()["downloader_exit_stage"], "failure");
  EXPECT_EQ(record()["downloader_exit_reason"], "download_failed");
}

// The first attempt prints its failure code, then the accepted retry plays retryEvents and ends
// with retryResult. The status and the record must follow the retry, not the first attempt.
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

// The input holds two answers that would accept a retry; a count of 0 shows that the question was
// not asked, or at least not acted on.
TEST_F(TerminalFrontEnd, CancelledPromptUnderYesIsNotRetried) {
  options.assumeYes = true;
  EXPECT_EQ(runWith(test_support::scripted(0, kCancelledInstall), "y\ny\n"), tfe::kCancelled);
  EXPECT_EQ(retries, 0);
  EXPECT_EQ(record()["downloader_exit_reason"], "install_cancelled");
}

// Answers read from a descriptor: each question takes its own line and no more, and an
// interrupt whose signal woke no read (it came just before the read, or reached another thread)
// still ends the question.
TEST_F(TerminalFrontEnd, AnswersFromADescriptor) {
  int answers[2];
  ASSERT_EQ(pipe(answers), 0);
  // The string input of both runs below is empty, so the answers can come from the pipe alone.
  options.inputFd = answers[0];
  auto script = test_support::scripted(0, kCancelledInstall);
  script.retryEvents = {{S::Installing, 95}, {S::Installing, 96}, {S::Installing, 100}};
  script.retryResult = true;
  const std::string both = "\ny\n";
  // Both answers are in the pipe before the run starts. If the agreement question read past its
  // own line, the "y" would be lost to the retry question.
  ASSERT_EQ(write(answers[1], both.data(), both.size()), static_cast<ssize_t>(both.size()));
  EXPECT_EQ(runWith(script, ""), tfe::kInstalled);
  EXPECT_EQ(retries, 1);

  // The interrupt came before the read and nothing is typed, with the write end still open:
  // only the flag can end the wait.
  out.str("");
  // Set before the run starts, so that no signal arrives during the read to wake it.
  interrupted.store(true);
  EXPECT_EQ(runWith(test_support::scripted(0, {}, AbstractUpdater::kSuccess), ""), tfe::kCancelled);
  // The line break after "[Y/n] " ends the question's row, where no typed Enter has done so.
  EXPECT_NE(out.str().find("[Y/n] \nCancelled. Nothing was installed.\n"), std::string::npos) << out.str();
  EXPECT_EQ(record()["downloader_exit_reason"], "before_start");
  close(answers[0]);
  close(answers[1]);
}

// The script would succeed if it were started, so kCancelled shows that the answer stopped the
// run.
TEST_F(TerminalFrontEnd, DeclinedAgreementRunsNothing) {
  EXPECT_EQ(runWith(test_support::scripted(0, {}, AbstractUpdater::kSuccess), "n\n"), tfe::kCancelled);
  EXPECT_EQ(updatersMade, 1);  // only the controller's own, never started
  EXPECT_EQ(record()["downloader_exit_stage"], "configuration");
  EXPECT_EQ(record()["downloader_exit_reason"], "privacy_agreement_not_accepted");
}

TEST_F(TerminalFrontEnd, InterruptStopsTheDownload) {
  options.assumeYes = true;
  auto script = test_support::scripted(0, {{S::Progress, 20}});
  // Keeps the updater going after its one event until it is stopped, so the interrupt is what ends
  // this run.
  script.runUntilStopped = true;
  // Ctrl-C while the download runs.
  script.whenWaiting = [this] { interrupted.store(true); };
  const std::string line = "Downloader manually closed: stage=failure, reason=download_failed";
  // The log is shared by the tests of one process and may hold this line already, so the
  // difference is what counts.
  const int before = test_support::countLogLines(line);
  EXPECT_EQ(runWith(script, ""), tfe::kCancelled);
  EXPECT_EQ(record()["downloader_exit_type"], "manual");
  // The stage and reason are those of a failed download; the type "manual" is what marks the stop
  // as the user's.
  EXPECT_EQ(record()["downloader_exit_reason"], "download_failed");
  EXPECT_EQ(test_support::countLogLines(line) - before, 1);
  // A stop is no failure of the network: only that the run was cancelled.
  EXPECT_NE(out.str().find("Cancelled. Nothing was installed.\n"), std::string::npos) << out.str();
  EXPECT_EQ(out.str().find("Check your network"), std::string::npos) << out.str();
  EXPECT_EQ(out.str().find("Failure code:"), std::string::npos) << out.str();
}

// Root is asked for no password: nothing on the terminal says otherwise.
TEST_F(TerminalFrontEnd, AsRootNothingAsksForAPassword) {
  options.assumeYes = true;
  options.asRoot = true;
  const auto script = test_support::scripted(
      0, {{S::DownloadCompleted, 85}, {S::Installing, 95}, {S::Installing, 96}, {S::Installing, 100}},
      AbstractUpdater::kSuccess);
  EXPECT_EQ(runWith(script, ""), tfe::kInstalled);
  EXPECT_EQ(out.str().find("password"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("Installation completed"), std::string::npos) << out.str();
}

// What the front end writes, which another thread may wait on while it writes.
class WatchedOutput : public std::streambuf {
 public:
  // Whether `part` was written within a bound.
  bool waitFor(const std::string& part) {
    // The text so far is checked before waiting, so a part written earlier is found at once. After
    // 60 seconds the answer is false, and a test fails instead of hanging.
    std::unique_lock<std::mutex> lock(mutex_);
    return written_.wait_for(lock, std::chrono::seconds(60), [&] { return text_.find(part) != std::string::npos; });
  }
  // Returns a copy made under the lock, which stays as it is while the front end writes on.
  std::string text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 protected:
  int overflow(int c) override {
    // End-of-file means that there is no character to store. not_eof answers with another value,
    // because returning end-of-file would report a failure.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    // The buffer sets up no put area, so single characters arrive here. Passing them to xsputn
    // keeps the locking and the wake-up in one place.
    xsputn(&byte, 1);
    return c;
  }
  std::streamsize xsputn(const char* bytes, std::streamsize count) override {
    {
      // The inner block releases the mutex before the notification, so a woken reader can take it
      // straight away.
      std::lock_guard<std::mutex> lock(mutex_);
      text_.append(bytes, static_cast<std::size_t>(count));
    }
    written_.notify_all();
    // Anything less than the full count would make the stream set its error state.
    return count;
  }

 private:
  // Mutable, so that text() can lock it although it is const.
  mutable std::mutex mutex_;
  std::condition_variable written_;
  std::string text_;
};

// Ctrl-C at the password prompt ends the prompt, which the engine reports as dismissed: one
// line for it, and the retry is offered as for any dismissal.
TEST_F(TerminalFrontEnd, CtrlCAtThePasswordPromptIsADismissal) {
  // Declared before the controller and so destroyed after it: the script inside refers to the
  // screen. The fixture's plain string stream could not be read while the front end writes to it.
  WatchedOutput screen;
  std::ostream terminal(&screen);
  // The key comes while the prompt shows; the elevation program ends, a dismissal.
  test_support::ScriptedUpdater* engine = nullptr;
  // The factory captures by reference, which holds because everything it uses stays in scope until
  // the test ends.
  DownloaderController controller([&] {
    auto updater = std::make_unique<test_support::ScriptedUpdater>([&](test_support::ScriptedUpdater& run) {
      run.send(S::VerificationPassed, 90);
      run.send(S::Installing, 95);
      // A person types once the prompt shows.
      EXPECT_TRUE(screen.waitFor("Enter your password"));
      interrupted.store(true);
      run.send(S::InstallCancelled, 0);
      return AbstractUpdater::kFailure;
    });
    updater->script.retryEvents = {{S::Installing, 95}, {S::Installing, 96}, {S::Installing, 100}};
    updater->script.retryResult = true;
    // Usable after the run because, unlike in runWith, the controller lives to the end of the
    // test.
    engine = updater.get();
    return std::unique_ptr<AbstractUpdater>(std::move(updater));
  });
  // Enter accepts the agreement and "y" accepts the retry.
  std::istringstream in("\ny\n");
  // The interrupt must be used up by the dismissed prompt: if it still counted at the retry
  // question, it would end that question and the run would be cancelled.
  EXPECT_EQ(tfe::run(controller, options, in, terminal, interrupted), tfe::kInstalled);
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->retries, 1);
  const std::string text = screen.text();
  EXPECT_EQ(text.find("cannot be interrupted"), std::string::npos) << text;
  EXPECT_NE(text.find("Failure code: USER_CANCEL_INSTALL"), std::string::npos) << text;
}

// Once the password is given the root program runs to its end: Ctrl-C is refused, with one
// line however often it comes, and the run installs.
TEST_F(TerminalFrontEnd, CtrlCOnceTheRootProgramRunsIsRefusedOnce) {
  options.assumeYes = true;
  WatchedOutput screen;
  std::ostream terminal(&screen);
  // The script runs in step with the output: it sends a state, waits until its text is on the
  // screen and then sets the flag, so each interrupt falls into a known phase.
  DownloaderController controller([&] {
    return std::make_unique<test_support::ScriptedUpdater>([&](test_support::ScriptedUpdater& run) {
      run.send(S::VerificationPassed, 90);
      run.send(S::Installing, 95);
      // At 95 the password is being asked for; 96 says that the root program has started, and from
      // here on an interrupt is refused.
      run.send(S::Installing, 96);
      EXPECT_TRUE(screen.waitFor("Installing, please wait...  96%"));
      interrupted.store(true);
      EXPECT_TRUE(screen.waitFor("cannot be interrupted"));
      // Pressed again: the flag is still set, and nothing more is said.
      interrupted.store(true);
      // A piped line comes at the next 5 %.
      run.send(S::Progress, 100);
      // This text can come out only after the second press, so a repeated refusal before it would
      // be in the text compared below.
      EXPECT_TRUE(screen.waitFor("Installing, please wait...  100%"));
      run.send(S::Installing, 100);
      return AbstractUpdater::kSuccess;
    });
  });
  std::istringstream in;
  EXPECT_EQ(tfe::run(controller, options, in, terminal, interrupted), tfe::kInstalled);
  const std::string text = screen.text();
  const std::string refusal = "The installation is in progress and cannot be interrupted.\n";
  ASSERT_NE(text.find(refusal), std::string::npos) << text;
  // The first and the last match are the same one, so the line was printed once.
  EXPECT_EQ(text.find(refusal), text.rfind(refusal)) << text;
  EXPECT_EQ(text.find("Cancelled"), std::string::npos) << text;
  EXPECT_NE(text.find("Installation completed"), std::string::npos) << text;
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
    // Wide enough for every piece, so the status text is not cut.
    options.columns = 200;
    // The 95 % arrives as a Progress state, the kind a download sends too. The front end has to
    // remember that verification passed to choose the right words.
    EXPECT_EQ(runWith(wholeRun(), ""), tfe::kInstalled);
    const std::string text = out.str();
    EXPECT_NE(text.find("Verifying, please wait...  95%"), std::string::npos) << text;
    EXPECT_EQ(text.find("Downloading, please wait...  95%"), std::string::npos) << text;
    EXPECT_LT(text.find("Verifying, please wait...  95%"), text.find("Enter your password to complete installation"));
  }
}

// Piped output is the default here, since interactiveLine is not set. The 201 reports of wholeRun
// must shrink to a few plain lines.
TEST_F(TerminalFrontEnd, PipedDownloadPrintsALineAtMostEveryFivePercent) {
  options.assumeYes = true;
  useSteppingClock();
  EXPECT_EQ(runWith(wholeRun(), ""), tfe::kInstalled);
  const std::string text = out.str();
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find('\033'), std::string::npos);

  const auto downloading = linesContaining(text, "Downloading, please wait...");
  // One line for each of 0, 5, 10 and so on up to 100 makes 21 at most.
  EXPECT_LE(downloading.size(), 21u) << text;
  EXPECT_GE(downloading.size(), 15u) << text;
  // Each line after the first (before any byte was reported) shows the bytes, never fewer.
  double lastMiB = -1;
  for (std::size_t i = 1; i < downloading.size(); ++i) {
    // The size follows the percent after two spaces, so "40%  40.0/100.0 MiB" is read from 3
    // characters further on. stod stops at the slash and gives 40.0.
    const auto at = downloading[i].find("%  ");
    ASSERT_NE(at, std::string::npos) << downloading[i];
    const double mib = std::stod(downloading[i].substr(at + 3));
    EXPECT_GE(mib, lastMiB) << downloading[i];
    lastMiB = mib;
  }
  EXPECT_NE(downloading.back().find("100.0/100.0 MiB"), std::string::npos) << text;
  // The two spaces after the unit mean that another piece, the time left, stands behind the speed.
  EXPECT_FALSE(linesContaining(text, " MiB/s  ").empty()) << text;
  EXPECT_FALSE(linesContaining(text, " left").empty()) << text;
  // Bar lines open with a bracket, so this bounds the lines of all phases together, not just the
  // download's.
  EXPECT_LE(linesContaining(text, "[").size(), 30u) << text;
}

TEST_F(TerminalFrontEnd, TerminalLineIsRedrawnInPlaceWithinTheWidth) {
  const struct {
    const char* lang;
    int columns;
    const char* figure;  // what must show at this width
    // A row of 20 columns allows 19 cells. The text takes 16 and its dots 3, so the percent is cut
    // off and few lines differ from each other, hence the low bound of 4.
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
      // One column stays free. A line that fills the row can wrap, and a carriage return would
      // then go back to the start of the second row and leave the first one standing.
      EXPECT_LE(progress_line::displayWidth(line), static_cast<std::size_t>(row.columns - 1)) << line;
      // One line with the figure is enough, because not every redraw has it: a time left, for
      // instance, needs a measured speed.
      figure = figure || line.find(row.figure) != std::string::npos;
    }
    EXPECT_TRUE(figure) << text;
    // Between the first redraw and the password request the line stays one line.
    const auto first = text.find("\r\033[K");
    // Looked up in the row's language, so the position is right for the Chinese rows too.
    const auto request = text.find(window_text::localized(options.language, window_text::kPasswordRequest));
    ASSERT_NE(request, std::string::npos);
    // The first line feed after the first redraw is the one right before the request, so every
    // redraw until then stayed in the same row.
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
    // Enter accepts the agreement and "n" turns the retry down, so the run ends with the failure
    // text on the screen.
    EXPECT_EQ(runWith(script, "\nn\n"), tfe::kCancelled);
    const std::string text = out.str();
    // ESC [31m turns the text red and ESC [0m resets it. The reset stands before the line break,
    // so the colour does not run on into the next line.
    const bool redRequest = text.find("\033[31mEnter your password to complete installation\033[0m\n") != std::string::npos;
    const bool redFailure =
        text.find("\033[31mInstallation canceled. Run the downloader again to install.\033[0m\n") != std::string::npos;
    EXPECT_EQ(redRequest, colour) << text;
    EXPECT_EQ(redFailure, colour) << text;
    // The text of redrawnLines starts behind the erase sequence, so an escape found here would be
    // a colour.
    for (const auto& line : redrawnLines(text)) EXPECT_EQ(line.find('\033'), std::string::npos) << line;
    if (!colour) {
      // ESC [3 begins the foreground colours 30 to 37. The erase sequence ESC [K does not match,
      // so redraws are still allowed without colour.
      EXPECT_EQ(text.find("\033[3"), std::string::npos) << text;
    }
  }
}

TEST_F(TerminalFrontEnd, AFailurePrintsItsCauseAndThePackageManagersLastLines) {
  // Fails before Installing 95: the password was not asked for and no root program ran, which is
  // why its reports carry -1 as the root status.
  const std::vector<InstallStepEngine::Step> planRefused = {status(S::VerificationPassed, 90),
                                                            status(S::InstallFailed, 0)};
  // Gets past the password request to 96, so its reports carry the status the root program ended
  // with.
  const std::vector<InstallStepEngine::Step> rootFailed = {status(S::VerificationPassed, 90), status(S::Installing, 95),
                                                           status(S::Installing, 96), status(S::InstallFailed, 0)};
  const std::vector<InstallStepEngine::Step> dismissed = {status(S::Installing, 95), status(S::InstallCancelled, 0)};
  // The last lines default to none, for the rows where the package manager printed nothing.
  const auto report = [](InstallCause cause, const std::string& detail, int rootStatus,
                         std::vector<std::string> lines = {}) {
    InstallReport r;
    r.cause = cause;
    r.detail = detail;
    r.rootStatus = rootStatus;
    r.lastLines = std::move(lines);
    return r;
  };
  const struct {
    const char* lang;
    std::vector<InstallStepEngine::Step> steps;
    InstallReport report;
    const char* code;
    // Last lines are indented by four spaces and a control character turns into one space: the ESC
    // before "[2J" gives a fifth space, and the two bytes C2 9B, a single character in UTF-8, give
    // one.
    std::string printed;  // everything after the failure code's line
  } rows[] = {
      {"C", planRefused, report(InstallCause::Dependency, "lumora : Depends: libfoo but it is not installable", -1),
       "INSTALL_FAILED", "Cause: Lumora needs a package your software sources do not have: libfoo\n"},
      {"C", planRefused, report(InstallCause::Architecture, "arm64 / amd64", -1), "INSTALL_FAILED",
       "Cause: This package is for arm64 systems; this computer is amd64.\n"},
      {"C", rootFailed,
       report(InstallCause::MaintainerScript, "", 75,
              {"Setting up lumora (1.0) ...", "postinst: cannot reach the service",
               "Lumora installer validation failed: maintainer-script"}),
       "INSTALL_FAILED",
       "Cause: The package's setup script failed; its output is shown below.\n"
       "    Setting up lumora (1.0) ...\n    postinst: cannot reach the service\n"
       "    Lumora installer validation failed: maintainer-script\n"},
      {"C", rootFailed, report(InstallCause::NeedsRepair, "", 79), "INSTALL_FAILED",
       "Cause: The update stopped half-way. To repair it, run: sudo dpkg --configure -a\n"},
      // What a package printed cannot drive the terminal: control characters, C1 ones too.
      {"C", rootFailed,
       report(InstallCause::Unknown, "", 3,
              {"\033[2Jwiped\a",
               "tab\there \xc2\x9b"
               "1m"}),
       "INSTALL_FAILED",
       "Cause: The installer stopped with status 3, which Lumora does not know.\n     [2Jwiped \n    tab here  1m\n"},
      {"zh_CN.UTF-8", rootFailed, report(InstallCause::LockTimeout, "", 74), "INSTALL_FAILED",
       "原因: 其他安装任务长时间占用软件包管理器，请在其完成后重试\n"},
      {"zh_TW.UTF-8", rootFailed, report(InstallCause::SignerNotAllowed, "", 69), "INSTALL_FAILED",
       "原因: 安裝包的簽署者不受信任，未安裝\n"},
      // The failure text names a dismissed prompt already.
      {"C", dismissed, report(InstallCause::Dismissed, "", -1), "USER_CANCEL_INSTALL", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.lang) + " " + installCauseName(row.report.cause));
    out.str("");
    options.assumeYes = true;
    options.language = tfe::languageFromLocale(row.lang);
    // The rows end in a failure or in a dismissed prompt, which have different statuses, so the
    // test just rules out success.
    EXPECT_NE(runInstallStep(row.steps, row.report), tfe::kInstalled);
    const std::string text = out.str();
    const std::string label = options.language == window_text::Language::English             ? "Failure code: "
                              : options.language == window_text::Language::SimplifiedChinese ? "错误代码: "
                                                                                             : "錯誤代碼: ";
    // Under the failure text and its code, both as they were.
    const std::string above =
        window_text::failureText(options.language, fromWire(row.code)) + "\n" + label + row.code + "\n";
    const auto at = text.find(above);
    // Without a match the position is npos, and the substr below would start at a meaningless
    // place.
    ASSERT_NE(at, std::string::npos) << text;
    // Compares up to the end of the output, so any extra line after the cause fails the test. For
    // the dismissed prompt the rest has to be empty.
    EXPECT_EQ(text.substr(at + above.size()), row.printed) << text;
  }
}

TEST_F(TerminalFrontEnd, InstallNoticesAreShownWhereTheyHappen) {
  // The first two notices fall between verification and the password request, the others while the
  // root program runs. The percent stays at 96 throughout the latter, so a changed text must be
  // enough to bring out a new line.
  const std::vector<InstallStepEngine::Step> steps = {
      status(S::VerificationPassed, 90),
      notice(InstallNotice::Kind::Replaces, "1.0.0"),
      notice(InstallNotice::Kind::NeedsPackages, "libfoo, libbar", 2),
      status(S::Installing, 95),
      status(S::Installing, 96),
      notice(InstallNotice::Kind::WaitingForLock, "300"),
      notice(InstallNotice::Kind::LockFree),
      notice(InstallNotice::Kind::Action, "Unpacking lumora (amd64)"),
      notice(InstallNotice::Kind::Action, "Setting up lumora (amd64)"),
      status(S::Installing, 100),
  };
  const struct {
    const char* lang;
    bool terminal;
    // A piped line ends in a line feed, while a terminal line is followed by the carriage return
    // of the next redraw. The ends are part of the search, so nothing else may stand behind the
    // text.
    std::vector<std::string> inOrder;
  } rows[] = {
      {"C",
       false,
       {"\nReplacing the installed version 1.0.0\n",
        "\nLumora needs 2 more packages from your software sources: libfoo, libbar\n",
        "\nEnter your password to complete installation\n", "] Installing, please wait...  96%\n",
        "] Waiting for another installation to finish...  96%\n", "] Installing, please wait...  96%\n",
        "] Installing, please wait...  96%  Unpacking lumora (amd64)\n",
        "] Installing, please wait...  96%  Setting up lumora (amd64)\n", "] Installation completed\n"}},
      {"zh_CN.UTF-8",
       true,
       {"\n将替换已安装的版本 1.0.0\n", "\nLumora 还需要从您的软件源安装 2 个软件包：libfoo, libbar\n",
        "\n需校验密码完成安装\n", "\r\033[K[############################--] 正在等待其他安装任务完成...  96%\r",
        "\r\033[K[############################--] 正在安装，请稍等...  96%  Unpacking lumora (amd64)\r",
        "\r\033[K[############################--] 正在安装，请稍等...  96%  Setting up lumora (amd64)\r",
        "安装完成\n"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.lang);
    out.str("");
    options.assumeYes = true;
    options.interactiveLine = row.terminal;
    options.color = false;
    options.columns = 200;
    options.language = tfe::languageFromLocale(row.lang);
    useSteppingClock();
    EXPECT_EQ(runInstallStep(steps, {}, AbstractUpdater::kSuccess), tfe::kInstalled);
    const std::string text = out.str();
    const auto positions = positionsInOrder(text, row.inOrder);
    // A shorter list means that a part before the last is missing or out of order; the check below
    // covers the last one.
    ASSERT_EQ(positions.size(), row.inOrder.size()) << text;
    EXPECT_NE(positions.back(), std::string::npos) << text;
  }
}

// The updater sends no state at all, so its successful result alone has to bring out the
// completion text.
TEST_F(TerminalFrontEnd, TextsFollowTheLanguage) {
  options.assumeYes = true;
  options.language = tfe::languageFromLocale("zh_CN.UTF-8");
  EXPECT_EQ(runWith(test_support::scripted(0, {}, AbstractUpdater::kSuccess), ""), tfe::kInstalled);
  EXPECT_NE(out.str().find("安装完成"), std::string::npos);
}

// The region decides between the scripts: Singapore goes with the mainland, Hong Kong with Taiwan,
// with or without an encoding behind it. An empty or null locale, as getenv gives for an unset
// variable, means English.
TEST(TerminalFrontEndOptions, LanguageFromLang) {
  using L = window_text::Language;
  const std::pair<const char*, L> cases[] = {
      {"zh_CN.UTF-8", L::SimplifiedChinese}, {"zh_SG", L::SimplifiedChinese}, {"zh_TW.UTF-8", L::TraditionalChinese},
      {"zh_HK", L::TraditionalChinese},      {"en_US.UTF-8", L::English},     {"C", L::English},
      {"", L::English},                      {nullptr, L::English},
  };
  // A null pointer must not be streamed as text, so the label puts a word in its place.
  for (const auto& [lang, language] : cases) EXPECT_EQ(tfe::languageFromLocale(lang), language) << (lang ? lang : "null");
}

// Colour needs a terminal, an empty or unset NO_COLOR, and a TERM that is set, not empty and not
// "dumb". Any text in NO_COLOR turns colour off, even "0".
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

// Help wins over the version in either order, and an unknown argument refuses the whole call.
TEST(TerminalFrontEndOptions, Arguments) {
  struct Row {
    std::vector<std::string> args;
    bool accepted;
    // Not compared for refused rows, which leave the loop before that check.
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
    // The first entry of argv is the program's name and not an argument.
    args.insert(args.begin(), "lumora-install");
    std::vector<char*> argv;
    // The pointers are taken after the insertion, which moves the strings and would leave earlier
    // pointers dangling.
    for (auto& a : args) argv.push_back(a.data());
    // New for each row, so that an assumeYes from one row cannot show up in the next.
    tfe::Options options;
    tfe::Action action = tfe::Action::Run;
    std::string error;
    const bool accepted = tfe::parseArguments(static_cast<int>(argv.size()), argv.data(), options, action, error);
    const std::string label = args.size() > 1 ? args[1] : "(none)";
    EXPECT_EQ(accepted, row.accepted) << label;
    if (!row.accepted) {
      // The message has to name the argument it refuses, so the user can see which one was wrong.
      EXPECT_NE(error.find(args.back()), std::string::npos) << label;
      continue;
    }
    EXPECT_EQ(action, row.action) << label;
    EXPECT_EQ(options.assumeYes, row.assumeYes) << label;
  }
}

}  // namespace
