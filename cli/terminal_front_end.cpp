#include "terminal_front_end.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "progress_line.h"
#include "window/run_status.h"

namespace terminal_front_end {
namespace {

using run_status::RunStatus;

constexpr int kBarWidth = 30;
constexpr int kPipedSteps = 20;  // a piped run prints the download at most every 5 %
constexpr std::chrono::milliseconds kRedrawSpacing{100};
constexpr std::chrono::milliseconds kIdleWait{100};

// A state of the run, a report of the package's bytes, a notice of the install step or the
// cause of its failure.
struct Event {
  enum class Kind { State, Transfer, Notice, Report, Cause, Retry };
  Kind kind = Kind::State;
  DownloaderState state = DownloaderState::DownloadStarted;
  int value = 0;
  std::string text;
  unsigned long long received = 0;
  unsigned long long total = 0;
  InstallNotice notice;
  InstallReport report;
  FailureCause cause;
};

// Events from the worker (and the installer's listener) to the terminal thread.
class EventQueue {
 public:
  void push(Event event) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A transport reports on every callback, mostly what it reported before: only a new
      // byte count, or a new percent, is worth a turn of the terminal thread.
      if (event.kind == Event::Kind::Notice || event.kind == Event::Kind::Report ||
          event.kind == Event::Kind::Cause || event.kind == Event::Kind::Retry) {
        // always shown, and no part of a download's repeats
      } else if (event.kind == Event::Kind::Transfer) {
        if (event.received == lastReceived_ && event.total == lastTotal_) return;
        lastReceived_ = event.received;
        lastTotal_ = event.total;
        lastProgress_ = -1;  // the progress state after it draws the new count
      } else if (event.state == DownloaderState::DownloadProgress) {
        if (event.value == lastProgress_) return;
        lastProgress_ = event.value;
      } else {
        lastProgress_ = -1;
        if (event.state == DownloaderState::DownloadStarted) lastReceived_ = lastTotal_ = 0;
      }
      events_.push_back(std::move(event));
    }
    ready_.notify_one();
  }
  bool pop(Event& event, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!ready_.wait_for(lock, wait, [this] { return !events_.empty(); })) return false;
    event = std::move(events_.front());
    events_.pop_front();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Event> events_;
  int lastProgress_ = -1;
  unsigned long long lastReceived_ = 0;
  unsigned long long lastTotal_ = 0;
};

// Text that came from packages and the package manager: nothing in it may drive the terminal.
// Control characters, C1 ones included (which some terminals obey in UTF-8 too), become spaces.
std::string printable(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (c1) ++i;
    out += (c < 0x20 || c == 0x7F || c1) ? ' ' : static_cast<char>(c);
  }
  return out;
}

int terminalColumns() {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  if (const char* columns = std::getenv("COLUMNS")) {
    const int value = std::atoi(columns);
    if (value > 0) return value;
  }
  return 80;
}

class Session {
 public:
  Session(DownloaderController& controller, const Options& options, std::istream& in, std::ostream& out,
          std::atomic<bool>& interrupted)
      : controller_(controller), options_(options), in_(in), out_(out), interrupted_(interrupted) {
    color_ = options.color.value_or(
        colorWanted(options.interactiveLine, std::getenv("NO_COLOR"), std::getenv("TERM")));
    queue_ = std::make_shared<EventQueue>();
    auto queue = queue_;
    // Every callback only fills an event; the terminal thread does the rest.
    const auto push = [queue](Event::Kind kind, const auto& fill) {
      Event event;
      event.kind = kind;
      fill(event);
      queue->push(std::move(event));
    };
    controller_.stateCallback = [push](DownloaderState s, int v, const std::string& t) {
      push(Event::Kind::State, [&](Event& e) {
        e.state = s;
        e.value = v;
        e.text = t;
      });
    };
    controller_.transferCallback = [push](unsigned long long received, unsigned long long total) {
      push(Event::Kind::Transfer, [&](Event& e) {
        e.received = received;
        e.total = total;
      });
    };
    controller_.installNoticeCallback = [push](const InstallNotice& notice) {
      push(Event::Kind::Notice, [&](Event& e) { e.notice = notice; });
    };
    controller_.installReportCallback = [push](const InstallReport& report) {
      push(Event::Kind::Report, [&](Event& e) { e.report = report; });
    };
    controller_.failureCauseCallback = [push](const FailureCause& cause) {
      push(Event::Kind::Cause, [&](Event& e) { e.cause = cause; });
    };
    controller_.retryCallback = [push](int attempt) {
      push(Event::Kind::Retry, [&](Event& e) { e.value = attempt; });
    };
  }

  ~Session() {
    controller_.stateCallback = nullptr;
    controller_.transferCallback = nullptr;
    controller_.installNoticeCallback = nullptr;
    controller_.installReportCallback = nullptr;
    controller_.failureCauseCallback = nullptr;
    controller_.retryCallback = nullptr;
  }

  int run() {
    if (!acceptAgreement()) {
      recordExit(DownloaderExitStage::Configuration, interrupted_.load()
                                                         ? DownloaderExitReason::BeforeStart
                                                         : DownloaderExitReason::PrivacyAgreementNotAccepted);
      controller_.shutdown();
      return kCancelled;
    }
    status_ = run_status::started();
    controller_.startDownload("");
    for (;;) {
      const Outcome outcome = follow();
      // A Ctrl-C that reached no stop was the password prompt's "no", answered like any other.
      if (outcome == Outcome::AuthorizationCancelled) interrupted_.store(false);
      if (outcome == Outcome::AuthorizationCancelled && offerRetry()) {
        // A new attempt on the same line, as the window's retry starts its page over.
        status_ = run_status::started();
        controller_.retryInstall();
        continue;
      }
      return finish(outcome == Outcome::Installed ? kInstalled
                    : outcome == Outcome::Failed  ? kFailed
                                                  : kCancelled);
    }
  }

 private:
  // The answer to a question, or nothing for end of input or an interrupt; an interrupt ends
  // the question's line first, as end of input does.
  std::optional<std::string> answerTo(const std::string& question, const char* choices) {
    out_ << question << " " << choices << " " << std::flush;
    std::string answer;
    const bool got = options_.inputFd >= 0 ? readLine(options_.inputFd, answer)
                                           : static_cast<bool>(std::getline(in_, answer));
    if (!got || interrupted_.load()) {
      out_ << '\n' << std::flush;
      return std::nullopt;
    }
    // Spaces around the answer and a terminal's carriage return mean nothing.
    const auto first = answer.find_first_not_of(" \t\r");
    if (first == std::string::npos) return std::string();
    answer = answer.substr(first, answer.find_last_not_of(" \t\r") - first + 1);
    std::transform(answer.begin(), answer.end(), answer.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return answer;
  }

  // One line from the descriptor, a byte at a time so nothing is read past it. A read starts
  // only once poll finds a byte waiting: an interrupt that lands just before it would otherwise
  // leave the read blocked on a terminal that never sends the line.
  bool readLine(int fd, std::string& line) {
    line.clear();
    for (;;) {
      if (interrupted_.load()) return false;
      pollfd waiting{fd, POLLIN, 0};
      const int ready = poll(&waiting, 1, static_cast<int>(kIdleWait.count()));
      if (ready < 0 && errno != EINTR) return false;
      if (ready <= 0) continue;
      char c;
      const ssize_t got = read(fd, &c, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return !line.empty();
      if (c == '\n') return true;
      line.push_back(c);
    }
  }

  static bool isYes(const std::string& answer) { return answer == "y" || answer == "yes"; }

  // Only Enter, "y" or "yes" accepts: consent is never taken from silence or a stray answer.
  bool acceptAgreement() {
    const auto language = options_.language;
    out_ << window_text::localized(language, window_text::kWindowTitle) << "\n"
         << window_text::localized(language, window_text::kNoteLine) << "\n"
         << window_text::localized(language, window_text::kAgreeText) << " "
         << window_text::localized(language, window_text::kLicenseText) << ": " << options_.privacyUrl << "\n";
    if (options_.assumeYes) return true;
    const auto answer = answerTo(window_text::localized(language, window_text::kAgreeText) + " " +
                                     window_text::localized(language, window_text::kLicenseText) + "?",
                                 "[Y/n]");
    if (answer && (answer->empty() || isYes(*answer))) return true;
    out_ << (interrupted_.load() ? window_text::localized(language, window_text::kRunCancelled)
                                 : inLanguage(window_text::kTerminalAgreementNotAccepted))
         << "\n"
         << std::flush;
    return false;
  }

  bool offerRetry() {
    if (options_.assumeYes || interrupted_.load()) return false;
    const auto answer = answerTo(inLanguage(window_text::kRetry), "[y/N]");
    return answer && isYes(*answer);
  }

  enum class Outcome { Installed, Failed, AuthorizationCancelled, Interrupted };

  // Follows one run or retry until its final state.
  Outcome follow() {
    for (;;) {
      if (interrupted_.load() && !stopRequested_) onInterrupt();
      Event event;
      if (!queue_->pop(event, kIdleWait)) {
        // Nothing arrived: a stalled download's speed falls and its time left grows.
        if (downloading()) {
          meter_.tick(now());
          draw(false);
        }
        continue;
      }
      if (const auto outcome = take(event)) return *outcome;
    }
  }

  // Ctrl-C: a stop before the install step; at the password prompt the elevation program got
  // the same Ctrl-C and ends as a dismissal; once the root program runs, it is refused, once.
  void onInterrupt() {
    if (run_status::asksForPassword(status_)) return;
    if (run_status::rootProgramRuns(status_)) {
      if (!interruptRefused_) {
        endLine();
        out_ << inLanguage(window_text::kTerminalCannotInterrupt) << "\n";
      }
      interruptRefused_ = true;
      return;
    }
    stopRequested_ = true;
    // Stops and joins the run; its final Failed event is already queued.
    controller_.shutdown();
  }

  // One event of the run; the outcome once the run or retry has ended.
  std::optional<Outcome> take(const Event& event) {
    switch (event.kind) {
      case Event::Kind::Transfer:
        // The engine's progress state follows at once and draws both.
        meter_.sample(now(), event.received, event.total);
        return std::nullopt;
      case Event::Kind::Notice: showNotice(event.notice); return std::nullopt;
      case Event::Kind::Report: status_ = run_status::onInstallReport(status_, event.report); return std::nullopt;
      case Event::Kind::Cause: status_ = run_status::onFailureCause(status_, event.cause); return std::nullopt;
      case Event::Kind::Retry:
        if (!stopRequested_) {
          endLine();
          out_ << window_text::resumingText(options_.language, event.value) << "\n" << std::flush;
          forgetLine();
        }
        return std::nullopt;
      case Event::Kind::State: break;
    }
    return takeState(event.state, event.value, event.text);
  }

  std::optional<Outcome> takeState(DownloaderState state, int value, const std::string& text) {
    if (state == DownloaderState::DownloadStarted) meter_.reset();
    status_ = run_status::onStateChanged(status_, state, value, text);
    if (state == DownloaderState::Completed) {
      draw(true);
      return Outcome::Installed;
    }
    if (state == DownloaderState::Failed) return reportFailure(text);
    if (precedesPasswordPrompt(state, value) && !options_.asRoot) {
      endLine();
      out_ << red(inLanguage(window_text::kPasswordRequest)) << "\n";
      return std::nullopt;
    }
    draw(false);
    return std::nullopt;
  }

  // The failure text, its code and its cause; a run ended by a stop only says it was cancelled.
  Outcome reportFailure(const std::string& code) {
    endLine();
    if (stopRequested_) {
      // The stop ended the run: no network or package fault to report.
      out_ << inLanguage(window_text::kRunCancelled) << "\n" << std::flush;
      forgetLine();
      return Outcome::Interrupted;
    }
    out_ << red(run_status::statusText(status_, options_.language)) << "\n"
         << inLanguage(window_text::kTerminalFailureCodeLabel) << code << "\n";
    printCause();
    forgetLine();
    if (shouldShowInstallAuthorizationRetry(fromWire(code))) return Outcome::AuthorizationCancelled;
    return Outcome::Failed;
  }

  // Messages before the password request get a line of their own; the rest show in the line.
  void showNotice(const InstallNotice& notice) {
    status_ = run_status::onInstallNotice(status_, notice);
    switch (notice.kind) {
      case InstallNotice::Kind::NeedsPackages:
        endLine();
        out_ << printable(window_text::needsPackagesText(options_.language, notice.count, notice.text)) << "\n";
        break;
      case InstallNotice::Kind::Replaces:
        endLine();
        out_ << printable(window_text::replacesText(options_.language, notice.text)) << "\n";
        break;
      case InstallNotice::Kind::WaitingForLock:
      case InstallNotice::Kind::LockFree:
      case InstallNotice::Kind::Action:
        draw(false);
        break;
    }
  }

  // Under the failure code: the cause, then the package manager's last lines, indented.
  void printCause() {
    const InstallReport& report = status_.installReport;
    window_text::CauseForm form;
    form.outputBelow = !report.lastLines.empty();
    const std::string cause = run_status::causeText(status_, options_.language, form);
    if (!cause.empty()) out_ << inLanguage(window_text::kTerminalCauseLabel) << printable(cause) << "\n";
    for (const auto& line : report.lastLines) out_ << "    " << printable(line) << "\n";
    out_ << std::flush;
  }

  int finish(int status) {
    // The same rule as closing the window: a failure page records its stage and reason.
    if (status_.phase == run_status::Phase::Failed) {
      recordExit(DownloaderExitStage::Failure, downloaderExitReasonFromFailureCode(status_.failureCode));
    }
    controller_.shutdown();
    return status;
  }

  void recordExit(DownloaderExitStage stage, DownloaderExitReason reason) {
    controller_.recordManualExit(stage, reason);
  }

  progress_line::Clock::time_point now() const {
    return options_.clock ? options_.clock() : progress_line::Clock::now();
  }

  // The download is on and its size is known: the line carries the byte figures.
  bool downloading() const {
    return run_status::running(status_) && status_.stage == run_status::Stage::Downloading && meter_.known();
  }

  progress_line::Parts lineParts(int percent, bool withFigures) const {
    progress_line::Parts parts;
    parts.bar = progress_line::bar(percent, kBarWidth);
    parts.status = run_status::statusText(status_, options_.language);
    // The line cuts the action to the terminal's width itself.
    parts.action = printable(run_status::shownAction(status_));
    if (!withFigures) return parts;
    parts.size = progress_line::formatSize(meter_.received(), meter_.total());
    if (const auto speed = meter_.bytesPerSecond()) parts.speed = progress_line::formatSpeed(*speed);
    if (const auto left = meter_.timeLeft()) {
      parts.timeLeft = window_text::timeLeftText(options_.language, progress_line::formatDuration(*left));
    }
    return parts;
  }

  void draw(bool final) {
    const int percent = std::clamp(static_cast<int>(status_.progress), 0, 100);
    const bool figures = !final && downloading();
    if (options_.interactiveLine) {
      redraw(progress_line::compose(lineParts(percent, figures), availableCells()), final);
      return;
    }
    // Piped: a line for a new stage, for each 5 % step, and for the end; never a "\r". Each
    // line goes out at once: whoever reads the pipe follows the run as it happens.
    const int step = figures ? static_cast<int>(meter_.received() * kPipedSteps / meter_.total()) : percent / 5;
    const int stage = static_cast<int>(status_.stage);
    // The wait for the lock and each action of the package manager are news of their own.
    const std::string activity = (status_.waitingForLock ? "wait " : "") + status_.installAction;
    const std::string line = progress_line::compose(lineParts(percent, figures));
    if (line == lastLine_ || (!final && stage == lastStage_ && step == lastStep_ && activity == lastActivity_)) return;
    out_ << line << "\n" << std::flush;
    lastLine_ = line;
    lastStage_ = stage;
    lastStep_ = step;
    lastActivity_ = activity;
  }

  // The line in place; a new status text shows at once, changing figures ten times a second.
  void redraw(const std::string& line, bool final) {
    const auto at = now();
    // The whole action counts, not only what the line has room for.
    const std::string text = run_status::statusText(status_, options_.language) + "\n" + status_.installAction;
    if (!final && (line == lastLine_ || (text == lastText_ && at - lastDraw_ < kRedrawSpacing))) return;
    out_ << "\r\033[K" << line << (final ? "\n" : "") << std::flush;
    lineOpen_ = !final;
    lastLine_ = line;
    lastText_ = text;
    lastDraw_ = at;
  }

  std::size_t availableCells() const {
    const int columns = options_.columns > 0 ? options_.columns : terminalColumns();
    // The last cell is left free: writing there makes some terminals wrap at once.
    return static_cast<std::size_t>(std::max(columns - 1, 1));
  }

  void endLine() {
    if (lineOpen_) out_ << "\n";
    lineOpen_ = false;
  }

  // After a message the next attempt's line starts afresh.
  void forgetLine() {
    lastLine_.clear();
    lastText_.clear();
    lastStage_ = -1;
    lastStep_ = -1;
    lastActivity_.clear();
  }

  std::string inLanguage(const window_text::Localized& text) const {
    return window_text::localized(options_.language, text);
  }

  std::string red(const std::string& text) const { return color_ ? "\033[31m" + text + "\033[0m" : text; }

  DownloaderController& controller_;
  const Options& options_;
  std::istream& in_;
  std::ostream& out_;
  std::atomic<bool>& interrupted_;
  std::shared_ptr<EventQueue> queue_;
  RunStatus status_;
  progress_line::Meter meter_;
  bool color_ = false;
  std::string lastLine_;
  std::string lastText_;
  progress_line::Clock::time_point lastDraw_{};
  int lastStage_ = -1;
  int lastStep_ = -1;
  std::string lastActivity_;
  bool lineOpen_ = false;
  bool stopRequested_ = false;
  bool interruptRefused_ = false;
};

}  // namespace

bool colorWanted(bool terminal, const char* noColor, const char* term) {
  if (!terminal) return false;
  if (noColor != nullptr && noColor[0] != '\0') return false;
  // An unknown terminal may not understand the escape codes.
  return term != nullptr && term[0] != '\0' && std::strcmp(term, "dumb") != 0;
}

window_text::Language languageFromLocale(const char* lang) {
  if (!lang) return window_text::Language::English;
  const std::string value = lang;
  if (value.rfind("zh_TW", 0) == 0 || value.rfind("zh_HK", 0) == 0 || value.rfind("zh_MO", 0) == 0) {
    return window_text::Language::TraditionalChinese;
  }
  if (value.rfind("zh", 0) == 0) return window_text::Language::SimplifiedChinese;
  return window_text::Language::English;
}

const char* helpText() {
  return "Usage: lumora-install [--yes]\n"
         "\n"
         "Downloads, verifies and installs Lumora from a terminal: the same steps, texts,\n"
         "telemetry and failure codes as the Lumora Downloader window.\n"
         "\n"
         "It shows the address of the user privacy agreement and asks you to accept it\n"
         "(Enter, y or yes accepts; any other answer or end of input installs nothing),\n"
         "then asks the configuration service for the package that fits this machine,\n"
         "downloads it, checks its size, MD5 and signature, and installs it with your\n"
         "administrator authorization (pkexec asks for your password; as root it runs\n"
         "directly). If you dismiss the password prompt you are offered a retry.\n"
         "Ctrl-C stops the run within a second at any step before the installation and\n"
         "says it was cancelled; at the password prompt it dismisses the prompt; once the\n"
         "installer runs it cannot be interrupted.\n"
         "\n"
         "On a terminal the progress is one line, redrawn in place; during the download it\n"
         "shows the MiB received and in all, the speed and the time left. Piped, a line is\n"
         "printed at most every 5 % and at each new step. NO_COLOR turns colour off.\n"
         "Before the password request it says which other packages your software sources\n"
         "must supply and which installed version is replaced; while installing, the line\n"
         "shows what the package manager is doing, or that it waits for another\n"
         "installation to finish. A failure prints its cause under the failure code (and,\n"
         "for an installation, the package manager's last lines). A retried download\n"
         "says \"Connection lost, resuming (attempt N)\".\n"
         "\n"
         "  --yes, -y   accept the agreement and ask nothing (a dismissed password prompt is\n"
         "              then not retried)\n"
         "  --help, -h  show this text\n"
         "  --version   show the version and the fingerprint of the build settings\n"
         "\n"
         "The language follows LANG: zh_CN gives Simplified Chinese, zh_TW or zh_HK\n"
         "Traditional Chinese, anything else English.\n"
         "\n"
         "Exit status: 0 installed, 1 failed (the failure code is printed), 2 cancelled or\n"
         "the agreement not accepted.\n"
         "The enciphered log is in $XDG_DATA_HOME/Lumora/Logs/downloader.log (read it with\n"
         "lumora-logcat).\n";
}

bool parseArguments(int argc, char** argv, Options& options, Action& action, std::string& error) {
  action = Action::Run;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--yes" || arg == "-y") {
      options.assumeYes = true;
    } else if (arg == "--help" || arg == "-h") {
      action = Action::Help;
    } else if (arg == "--version") {
      if (action == Action::Run) action = Action::Version;
    } else {
      error = "lumora-install: unknown argument: " + arg;
      return false;
    }
  }
  return true;
}

int run(DownloaderController& controller, const Options& options, std::istream& in, std::ostream& out,
        std::atomic<bool>& interrupted) {
  Session session(controller, options, in, out, interrupted);
  return session.run();
}

}  // namespace terminal_front_end
