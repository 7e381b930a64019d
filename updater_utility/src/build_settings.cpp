#include "build_settings.h"

#include <array>
#include <atomic>

#include "build_settings_data.h"

namespace build_settings {
namespace {

std::atomic<detail::OverrideHook> g_hook{nullptr};

constexpr std::size_t kCount = static_cast<std::size_t>(Setting::InstallRoot) + 1;

std::array<std::string, kCount> decodeAll() {
  using namespace data;
  return {kConfigEndpoint1.decrypt(), kConfigEndpoint2.decrypt(), kConfigEndpoint3.decrypt(),
          kChannel.decrypt(),         kProductId.decrypt(),       kUserAgent.decrypt(),
          kDohResolver.decrypt(),     kTlsCaBundle.decrypt(),     kPackageCaBundle.decrypt(),
          kTelemetryUrl.decrypt(),    kTelemetryLogType.decrypt(), kTelemetryProduct.decrypt(),
          kTelemetryAction.decrypt(), kPrivacyUrl.decrypt(),      kLogKey.decrypt(),
          kInstallRoot.decrypt()};
}

}  // namespace

std::string get(Setting setting) {
  if (auto hook = g_hook.load()) {
    if (auto value = hook(setting)) return *value;
  }
  static const std::array<std::string, kCount> values = decodeAll();
  return values[static_cast<std::size_t>(setting)];
}

namespace detail {
void setOverrideHook(OverrideHook hook) { g_hook.store(hook); }
}  // namespace detail

}  // namespace build_settings
