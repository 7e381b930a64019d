#include "support/fresh_case.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>

#include "install/macos_safe_process.h"
#include "log/logger.h"
#include "net/transfer_limits.h"
#include "pause.h"
#include "support/settings_override.h"
#include "teach_report.h"

extern char** environ;

namespace test_support {
namespace {

std::map<std::string, std::string> currentEnvironment() {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  return variables;
}

// What the process had when it started: its environment and working directory.
struct Start {
  std::map<std::string, std::string> environment = currentEnvironment();
  std::filesystem::path directory = std::filesystem::current_path();
};

const Start& start() {
  static const Start state;
  return state;
}

// A case that changed a variable, or left the working directory in a folder it removed, would
// otherwise hand that on to every later case.
void restoreEnvironmentAndDirectory() {
  const Start& initial = start();
  for (const auto& [name, value] : currentEnvironment()) {
    if (initial.environment.count(name) == 0) unsetenv(name.c_str());
  }
  for (const auto& [name, value] : initial.environment) {
    const char* now = std::getenv(name.c_str());
    if (!now || value != now) setenv(name.c_str(), value.c_str(), 1);
  }
  std::error_code ec;
  std::filesystem::current_path(initial.directory, ec);
}

// Runs before the fixture of the case is made, so its SetUp sees a clean process.
class ResetBeforeEachCase : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override { resetProcessState(); }
};

}  // namespace

void resetProcessState() {
  restoreEnvironmentAndDirectory();
  velto_log::detail::reset();
  test_settings::clear();
  TeachReport::resetForTesting();
  engine_pause::setPauseHookForTesting(nullptr);
  transfer_limits::setStallTimeoutForTesting(std::chrono::milliseconds(0));
  macos_safe_process::detail::setElevationProgramForTesting("");
  macos_safe_process::detail::setLockWaitForTesting(0);
}

void resetProcessStateBeforeEachCase() {
  start();
  testing::UnitTest::GetInstance()->listeners().Append(new ResetBeforeEachCase);
}

}  // namespace test_support
