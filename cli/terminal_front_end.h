// The terminal front end: the same run as the window (the same controller, window texts,
// telemetry and failure codes), drawn as one progress line. Runs on the calling thread and
// blocks until the run has ended; the controller's events are handed over through a queue.
#pragma once

#include <atomic>
#include <istream>
#include <ostream>
#include <string>

#include "controller/DownloaderController.h"
#include "window/window_text.h"

namespace terminal_front_end {

enum ExitStatus : int { kInstalled = 0, kFailed = 1, kCancelled = 2 };

struct Options {
  bool assumeYes = false;        // accept the agreement, decline the retry, ask nothing
  bool interactiveLine = false;  // redraw one line with "\r" (a terminal) or print changes
  window_text::Language language = window_text::Language::English;
  std::string privacyUrl;
};

// LANG: zh_CN (and other Simplified Chinese) -> Simplified, zh_TW / zh_HK -> Traditional,
// anything else English.
window_text::Language languageFromLocale(const char* lang);

// Parses the command line. Returns false with a message for an unknown argument.
bool parseArguments(int argc, char** argv, Options& options, bool& showHelp, std::string& error);
const char* helpText();

// Runs the whole interaction. `interrupted` is polled: set it (from a signal handler) to ask
// for a stop; before the install step the run stops and a manual exit is recorded.
int run(DownloaderController& controller, const Options& options, std::istream& in, std::ostream& out,
        const std::atomic<bool>& interrupted);

}  // namespace terminal_front_end
