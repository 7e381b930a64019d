#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>

#include "build_info.h"
#include "build_settings.h"
#include "install/macos_safe_process.h"
#include "install/run_lock.h"
#include "log/logger.h"
#include "log/qt_messages.h"
#include "terminal_front_end.h"
#include "window/window_text.h"

namespace {
// Set by the signal handler and passed to terminal_front_end::run. The handler does nothing else,
// since few calls are allowed inside one.
std::atomic<bool> g_interrupted{false};
void onInterrupt(int) { g_interrupted.store(true); }
}  // namespace

int main(int argc, char** argv) {
  terminal_front_end::Options options;
  auto asked = terminal_front_end::Action::Run;
  std::string error;
  if (!terminal_front_end::parseArguments(argc, argv, options, asked, error)) {
    std::cerr << error << "\n" << terminal_front_end::helpText();
    return 64;
  }
  if (asked == terminal_front_end::Action::Help) {
    std::cout << terminal_front_end::helpText();
    return 0;
  }
  if (asked == terminal_front_end::Action::Version) {
    std::cout << build_info::versionText("lumora-install");
    return 0;
  }
  options.language = terminal_front_end::languageFromLocale(std::getenv("LANG"));
  options.interactiveLine = isatty(STDOUT_FILENO) == 1;
  options.asRoot = geteuid() == 0;
  options.inputFd = STDIN_FILENO;
  options.privacyUrl = build_settings::get(build_settings::Setting::PrivacyUrl);
  // A terminal can take sudo's password where pkexec or its agent is missing.
  macos_safe_process::allowSudoFallback(window_text::localized(options.language, window_text::kSudoPrompt));

  // Before the log: its set-up recreates the file, which must stay the running install's.
  run_lock::RunLock lock(run_lock::Holder::Terminal);
  switch (lock.acquire()) {
    case run_lock::RunLock::Result::Acquired: break;
    case run_lock::RunLock::Result::Busy:
    case run_lock::RunLock::Result::Unavailable:
      std::cerr << lock.refusal() << "\n";
      return terminal_front_end::kFailed;
  }

  velto_log::init_logger("Lumora", "downloader.log", velto_log::StorageMode::Encrypted);
  qt_messages::routeToLog();
  struct sigaction action {};
  // sa_flags stays zero, so SA_RESTART is off: a blocking read interrupted by Ctrl-C returns with
  // EINTR instead of resuming.
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  int status;
  {
    // The inner scope destroys the controller before the log closes, so anything it logs while
    // ending still has a logger.
    DownloaderController controller;
    status = terminal_front_end::run(controller, options, std::cin, std::cout, g_interrupted);
  }
  velto_log::close_logger();
  return status;
}
