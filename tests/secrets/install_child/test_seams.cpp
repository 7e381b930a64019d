// lumora-install as it ships (cli/main.cpp, whose main is renamed lumora_install_main for this
// program only), pointed at a test's own services: the settings a test needs come from the
// environment before the real main runs. Linked into this test program only.
//   LUMORA_TEST_SERVER        https://127.0.0.1:<port> of the test's dev server
//   LUMORA_TEST_INSTALL_ROOT  another install root (the root of a complete system)
//   LUMORA_TEST_ELEVATION     the stand-in for pkexec
//   LUMORA_TEST_SHORT_PAUSES  set: the engine's 3-second pauses last 10 ms
//   LUMORA_TEST_CONFIG_SERVER another base for the configuration endpoints alone (a name only
//                             DNS over HTTPS resolves, for example)
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "install/macos_safe_process.h"
#include "pause.h"
#include "support/settings_override.h"

#undef main
int lumora_install_main(int argc, char** argv);

int main(int argc, char** argv) {
  using build_settings::Setting;
  if (const char* server = std::getenv("LUMORA_TEST_SERVER")) {
    const std::string base = server;
    test_settings::set(Setting::ConfigEndpoint1, base + "/api/config/primary");
    test_settings::set(Setting::ConfigEndpoint2, base + "/api/config/second");
    test_settings::set(Setting::ConfigEndpoint3, base + "/api/config/third");
    test_settings::set(Setting::DohResolver, base + "/dns-query");
    test_settings::set(Setting::TelemetryUrl, base + "/telemetry/upload");
  }
  if (const char* server = std::getenv("LUMORA_TEST_CONFIG_SERVER")) {
    const std::string base = server;
    test_settings::set(Setting::ConfigEndpoint1, base + "/api/config/primary");
    test_settings::set(Setting::ConfigEndpoint2, base + "/api/config/second");
    test_settings::set(Setting::ConfigEndpoint3, base + "/api/config/third");
  }
  if (std::getenv("LUMORA_TEST_SHORT_PAUSES")) {
    engine_pause::setPauseHookForTesting([](std::chrono::milliseconds) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
  }
  if (const char* root = std::getenv("LUMORA_TEST_INSTALL_ROOT")) test_settings::set(Setting::InstallRoot, root);
  if (const char* elevation = std::getenv("LUMORA_TEST_ELEVATION")) {
    macos_safe_process::detail::setElevationProgramForTesting(elevation);
  }
  return lumora_install_main(argc, argv);
}
