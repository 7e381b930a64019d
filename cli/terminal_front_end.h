// The terminal front end: the same run as the window (the same controller, window texts,
// telemetry and failure codes), drawn as one progress line. Runs on the calling thread and
// blocks until the run has ended; the controller's events are handed over through a queue.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>

#include "controller/DownloaderController.h"
#include "window/window_text.h"

namespace terminal_front_end {

enum ExitStatus : int { kInstalled = 0, kFailed = 1, kCancelled = 2 };

struct Options {
  bool assumeYes = false;  // accept the agreement, decline the retry, ask nothing
  // A terminal: one line redrawn in place. Otherwise plain lines, at most one per 5 % of the
  // download and one per change of stage.
  bool interactiveLine = false;
  window_text::Language language = window_text::Language::English;
  std::string privacyUrl;
  // Cells of the terminal row the line must fit; 0: ask standard output's terminal on each
  // redraw (COLUMNS, then 80, when it cannot tell).
  int columns = 0;
  // Red for the failure text and the password request. Unset: on a terminal whose TERM is
  // set and not "dumb", unless NO_COLOR is set to a non-empty text.
  std::optional<bool> color;
  // The process runs as root: the installer asks for no password, so none is requested.
  bool asRoot = false;
  // Where answers are read: a descriptor (standard input), or -1 for the stream given to run.
  // A descriptor is waited on, so an interrupt ends a question even while nothing is typed.
  int inputFd = -1;
  // The time of the speed and time left; empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// Whether a terminal shows colour, from the values of NO_COLOR and TERM (null: unset).
bool colorWanted(bool terminal, const char* noColor, const char* term);

// LANG: zh_CN (and other Simplified Chinese) -> Simplified, zh_TW / zh_HK -> Traditional,
// anything else English.
window_text::Language languageFromLocale(const char* lang);

// What the command line asks for: a run, or a text to print.
enum class Action { Run, Help, Version };

// Parses the command line. Returns false with a message for an unknown argument.
bool parseArguments(int argc, char** argv, Options& options, Action& action, std::string& error);
const char* helpText();

// Runs the whole interaction. `interrupted` is polled: set it (from a signal handler) to ask
// for a stop; before the install step the run stops within a second, says it was cancelled
// and a manual exit is recorded (kCancelled); at the password prompt it is the prompt's
// dismissal (the flag is cleared before a retry is offered). At the agreement question only
// Enter, "y" or "yes" accepts; anything else, end of input or an interrupt returns kCancelled.
int run(DownloaderController& controller, const Options& options, std::istream& in, std::ostream& out,
        std::atomic<bool>& interrupted);

}  // namespace terminal_front_end
