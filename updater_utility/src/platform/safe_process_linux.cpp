#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <utility>

#include "macos_safe_process.h"
#include "process_helper.h"

namespace macos_safe_process::detail {
namespace {

std::mutex g_elevationMutex;
std::string g_testElevationProgram;
std::string g_testSudoProgram;
int g_testAgent = -1;
std::string g_sudoPrompt;  // empty: sudo not allowed

constexpr const char kPkexec[] = "/usr/bin/pkexec";
constexpr const char kSudo[] = "/usr/bin/sudo";

bool isExecutable(const std::string& path) { return !path.empty() && access(path.c_str(), X_OK) == 0; }

bool isSetInEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

void setElevationProgramForTesting(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_elevationMutex);
  g_testElevationProgram = path;
}

void setSudoProgramForTesting(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_elevationMutex);
  g_testSudoProgram = path;
}

void setAuthenticationAgentForTesting(int present) {
  std::lock_guard<std::mutex> lock(g_elevationMutex);
  g_testAgent = present < 0 ? -1 : (present > 0 ? 1 : 0);
}

bool authenticationAgentCanRun() {
  if (isSetInEnvironment("WAYLAND_DISPLAY") || isSetInEnvironment("DISPLAY")) return true;
  const int terminal = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0) return false;
  close(terminal);
  return true;
}

Elevation chooseElevation() {
  std::lock_guard<std::mutex> lock(g_elevationMutex);
  const bool standIns = !g_testElevationProgram.empty() || !g_testSudoProgram.empty();
  Elevation elevation;
  // Root needs no prompt: the program runs directly.
  if (!standIns && geteuid() == 0) {
    elevation.kind = ElevationKind::Direct;
    return elevation;
  }
  const std::string pkexec = g_testElevationProgram.empty() ? std::string(kPkexec) : g_testElevationProgram;
  const bool agent = g_testAgent >= 0 ? g_testAgent == 1
                                      : (!g_testElevationProgram.empty() || authenticationAgentCanRun());
  if (agent && isExecutable(pkexec)) {
    elevation.kind = ElevationKind::Pkexec;
    elevation.program = pkexec;
    return elevation;
  }
  const std::string sudo = g_testSudoProgram.empty() ? std::string(kSudo) : g_testSudoProgram;
  if (!g_sudoPrompt.empty() && isExecutable(sudo)) {
    elevation.kind = ElevationKind::Sudo;
    elevation.program = sudo;
    elevation.sudoPrompt = sudoPromptArgument(g_sudoPrompt);
  }
  return elevation;
}

std::string sudoPromptArgument(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    escaped += c;
    if (c == '%') escaped += '%';
  }
  return escaped;
}

bool isDismissedSudoPrompt(int status, const std::string& err) {
  // Interrupted at the prompt: sudo ends itself with the signal it got.
  if (status == 128 + SIGINT || status == 128 + SIGTERM || status == 128 + SIGHUP) return true;
  if (status != 1) return false;
  // Nowhere to type a password is no refusal; asking again would fail the same way.
  if (err.find("a terminal is required") != std::string::npos) return false;
  return err.find("incorrect password attempt") != std::string::npos ||
         err.find("a password is required") != std::string::npos ||
         err.find("no password was provided") != std::string::npos;
}

bool runAndWait(const std::vector<std::string>& argv, const std::string& input, std::string& out,
                std::string& err, int& status, const std::function<void(const std::string& line)>& onOutputLine) {
  process_helper::Options options;
  options.argv = argv;
  options.input = input;
  options.separateError = true;
  options.onOutputLine = onOutputLine;
  process_helper::Result result;
  const bool started = process_helper::run(options, result);
  out = std::move(result.output);
  err = std::move(result.error);
  status = result.exitCode;
  return started;
}

}  // namespace macos_safe_process::detail

namespace macos_safe_process {

void allowSudoFallback(const std::string& prompt) {
  std::lock_guard<std::mutex> lock(detail::g_elevationMutex);
  detail::g_sudoPrompt = prompt;
}

}  // namespace macos_safe_process
