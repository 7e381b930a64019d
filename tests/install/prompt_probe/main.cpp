// Installs one package as the user who runs it, as the front ends do: the tests run it as
// ordinary users on a pseudo-terminal (or none) to meet the real pkexec, polkit agent and sudo.
//   prompt_probe terminal|window PACKAGE SIZE MD5 ATTEMPTS
// "terminal" allows sudo and polkit's text agent, as lumora-install does; "window" does not.
// A dismissed prompt is tried again, on the same file, up to ATTEMPTS times in all. Each
// attempt prints one line: "attempt N: outcome=O cause=NAME authorized=0|1".
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "install/macos_safe_process.h"

namespace {
void onInterrupt(int) {}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: prompt_probe terminal|window PACKAGE SIZE MD5 ATTEMPTS\n");
    return 64;
  }
  // As lumora-install: Ctrl-C is noted, not fatal; the prompt's programs get it too.
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  if (std::string(argv[1]) == "terminal") macos_safe_process::allowSudoFallback("Password for Lumora: ");
  const int attempts = std::atoi(argv[5]);
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    std::atomic<bool> authorized{false};
    const auto result = macos_safe_process::installVerifiedPackage(
        argv[2], std::strtoull(argv[3], nullptr, 10), argv[4], {"Lumora Demo Signer"}, [&] { authorized = true; });
    std::printf("attempt %d: outcome=%d cause=%s authorized=%d\n", attempt, static_cast<int>(result.outcome),
                installCauseName(result.cause), authorized.load() ? 1 : 0);
    std::fflush(stdout);
    if (result.outcome != macos_safe_process::InstallOutcome::Cancelled) break;
  }
  return 0;
}
