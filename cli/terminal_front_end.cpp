#include "terminal_front_end.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <tuple>

#include "window/WindowModel.h"

namespace terminal_front_end {
namespace {

using window_model::WindowState;
using Event = std::tuple<DownloaderState, int, std::string>;

// Terminal cells are not points; the model only needs a consistent measure for its layout.
double measureText(const std::string& utf8, double pointSize) {
  return static_cast<double>(window_text::utf16Length(utf8)) * pointSize * 0.6;
}

// Events from the worker (and the installer's listener) to the terminal thread.
class EventQueue {
 public:
  void push(Event event) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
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
};

class Session {
 public:
  Session(DownloaderController& controller, const Options& options, std::istream& in, std::ostream& out,
          const std::atomic<bool>& interrupted)
      : controller_(controller), options_(options), in_(in), out_(out), interrupted_(interrupted) {
    state_ = window_model::initialState(measureText);
    state_ = window_model::onLanguageSelected(state_, static_cast<int>(options.language), measureText).state;
    queue_ = std::make_shared<EventQueue>();
    auto queue = queue_;
    controller_.stateCallback = [queue](DownloaderState s, int v, const std::string& t) { queue->push({s, v, t}); };
  }

  ~Session() { controller_.stateCallback = nullptr; }

  int run() {
    if (!acceptAgreement()) {
      recordExit(DownloaderExitStage::Configuration, interrupted_.load()
                                                         ? DownloaderExitReason::BeforeStart
                                                         : DownloaderExitReason::PrivacyAgreementNotAccepted);
      controller_.shutdown();
      return kCancelled;
    }
    controller_.startDownload("");
    for (;;) {
      const Outcome outcome = follow();
      if (outcome == Outcome::AuthorizationCancelled && offerRetry()) {
        controller_.retryInstall();
        continue;
      }
      return finish(outcome == Outcome::Installed ? kInstalled
                    : outcome == Outcome::Failed  ? kFailed
                                                  : kCancelled);
    }
  }

 private:
  // An interrupted prompt is a "no"; end of input takes the default.
  bool ask(const std::string& question, bool defaultYes) {
    out_ << question << (defaultYes ? " [Y/n] " : " [y/N] ") << std::flush;
    std::string answer;
    const bool got = static_cast<bool>(std::getline(in_, answer));
    if (interrupted_.load()) return false;
    if (!got) {
      out_ << '\n';
      return defaultYes;
    }
    if (answer.empty()) return defaultYes;
    return answer[0] == 'y' || answer[0] == 'Y';
  }

  bool acceptAgreement() {
    const auto language = options_.language;
    out_ << window_text::localized(language, window_text::kWindowTitle) << "\n"
         << window_text::localized(language, window_text::kNoteLine) << "\n"
         << window_text::localized(language, window_text::kAgreeText) << " "
         << window_text::localized(language, window_text::kLicenseText) << ": " << options_.privacyUrl << "\n";
    if (options_.assumeYes) return true;
    return ask(window_text::localized(language, window_text::kAgreeText) + " " +
                   window_text::localized(language, window_text::kLicenseText) + "?",
               true);
  }

  bool offerRetry() {
    if (options_.assumeYes || interrupted_.load()) return false;
    return ask(window_text::localized(options_.language, window_text::kRetry), false);
  }

  enum class Outcome { Installed, Failed, AuthorizationCancelled, Interrupted };

  // Follows one run or retry until its final state.
  Outcome follow() {
    for (;;) {
      if (interrupted_.load() && !stopRequested_) {
        if (installing_) {
          if (!interruptRefused_) {
            endLine();
            out_ << interruptRefusedText() << "\n";
          }
          interruptRefused_ = true;
        } else {
          stopRequested_ = true;
          // Stops and joins the run; its final Failed event is already queued.
          controller_.shutdown();
        }
      }
      Event event;
      if (!queue_->pop(event, std::chrono::milliseconds(100))) continue;
      const auto [state, value, text] = event;
      installing_ = state == DownloaderState::Installing;
      state_ = window_model::onStateChanged(state_, state, value, text, measureText).state;
      if (state == DownloaderState::Completed) {
        draw(true);
        return Outcome::Installed;
      }
      if (state == DownloaderState::Failed) {
        endLine();
        out_ << state_.statusText << "\n" << failureLabel() << text << "\n";
        if (stopRequested_) return Outcome::Interrupted;
        if (shouldShowInstallAuthorizationRetry(text)) return Outcome::AuthorizationCancelled;
        return Outcome::Failed;
      }
      if (state == DownloaderState::Installing && value == 95) {
        endLine();
        out_ << window_text::localized(options_.language, window_text::kPasswordRequest) << "\n";
        continue;
      }
      draw(false);
    }
  }

  int finish(int status) {
    // The same rule as closing the window: a failure page records its stage and reason.
    for (const auto& effect : window_model::recordManualExitIfNeeded(state_).effects) {
      if (effect.kind == window_model::EffectKind::CallManualExit) recordExit(effect.stage, effect.reason);
    }
    controller_.shutdown();
    return status;
  }

  void recordExit(DownloaderExitStage stage, DownloaderExitReason reason) {
    controller_.recordManualExit(stage, reason);
  }

  void draw(bool final) {
    const int percent = static_cast<int>(state_.progress > 100 ? 100 : state_.progress);
    constexpr int kWidth = 30;
    const int filled = percent * kWidth / 100;
    std::string bar = "[" + std::string(filled, '#') + std::string(kWidth - filled, '-') + "] ";
    const std::string line = bar + state_.statusText;
    if (options_.interactiveLine) {
      out_ << "\r\033[K" << line << (final ? "\n" : "") << std::flush;
      lineOpen_ = !final;
    } else if (line != lastLine_ && (final || percent / 10 != lastDecile_ || state_.statusText != lastText_)) {
      out_ << line << "\n";
      lastDecile_ = percent / 10;
      lastText_ = state_.statusText;
    }
    lastLine_ = line;
  }

  void endLine() {
    if (lineOpen_) out_ << "\n";
    lineOpen_ = false;
  }

  std::string failureLabel() const {
    switch (options_.language) {
      case window_text::Language::SimplifiedChinese: return "错误代码: ";
      case window_text::Language::TraditionalChinese: return "錯誤代碼: ";
      default: return "Failure code: ";
    }
  }

  std::string interruptRefusedText() const {
    switch (options_.language) {
      case window_text::Language::SimplifiedChinese: return "正在安装，无法中断。";
      case window_text::Language::TraditionalChinese: return "正在安裝，無法中斷。";
      default: return "The installation is in progress and cannot be interrupted.";
    }
  }

  DownloaderController& controller_;
  const Options& options_;
  std::istream& in_;
  std::ostream& out_;
  const std::atomic<bool>& interrupted_;
  std::shared_ptr<EventQueue> queue_;
  WindowState state_;
  std::string lastLine_;
  std::string lastText_;
  int lastDecile_ = -1;
  bool lineOpen_ = false;
  bool installing_ = false;
  bool stopRequested_ = false;
  bool interruptRefused_ = false;
};

}  // namespace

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
         "(Enter accepts), then asks the configuration service for the package that fits\n"
         "this machine, downloads it, checks its size, MD5 and signature, and installs it\n"
         "with your administrator authorization (pkexec asks for your password; as root it\n"
         "runs directly). If you dismiss the password prompt you are offered a retry.\n"
         "Ctrl-C stops the run before the installation step; once the installer runs it\n"
         "cannot be interrupted.\n"
         "\n"
         "  --yes, -y   accept the agreement and ask nothing (a dismissed password prompt is\n"
         "              then not retried)\n"
         "  --help, -h  show this text\n"
         "\n"
         "The language follows LANG: zh_CN gives Simplified Chinese, zh_TW or zh_HK\n"
         "Traditional Chinese, anything else English.\n"
         "\n"
         "Exit status: 0 installed, 1 failed (the failure code is printed), 2 cancelled.\n"
         "The enciphered log is in $XDG_DATA_HOME/Lumora/Logs/downloader.log (read it with\n"
         "lumora-logcat).\n";
}

bool parseArguments(int argc, char** argv, Options& options, bool& showHelp, std::string& error) {
  showHelp = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--yes" || arg == "-y") {
      options.assumeYes = true;
    } else if (arg == "--help" || arg == "-h") {
      showHelp = true;
    } else {
      error = "lumora-install: unknown argument: " + arg;
      return false;
    }
  }
  return true;
}

int run(DownloaderController& controller, const Options& options, std::istream& in, std::ostream& out,
        const std::atomic<bool>& interrupted) {
  Session session(controller, options, in, out, interrupted);
  return session.run();
}

}  // namespace terminal_front_end
