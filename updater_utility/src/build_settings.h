// The build-time settings of the programs. Values are fixed at configure time
// (cmake/BuildSettings.cmake) and kept scrambled in the image until first use.
#pragma once

#include <optional>
#include <string>

namespace build_settings {

enum class Setting {
  ConfigEndpoint1,
  ConfigEndpoint2,
  ConfigEndpoint3,
  Channel,
  ProductId,
  UserAgent,
  DohResolver,
  TlsCaBundle,
  PackageCaBundle,
  TelemetryUrl,
  TelemetryLogType,
  TelemetryProduct,
  TelemetryAction,
  PrivacyUrl,
  LogKey,
  InstallRoot,
};

// Thread-safe. Decodes the value once per process; a test override wins when one is set.
std::string get(Setting setting);

// The same value, as a reference that stays valid until the process ends, for callers that
// hand out pointers into it. A test override that changes the value gets storage of its own;
// earlier references stay valid.
const std::string& lasting(Setting setting);

namespace detail {
// The only way to replace a value at run time. Left null in the shipped programs; test
// binaries set it through tests/support/settings_override.h.
using OverrideHook = std::optional<std::string> (*)(Setting);
void setOverrideHook(OverrideHook hook);
}  // namespace detail

}  // namespace build_settings
