/*
 * Decrypts all settings together on first use and keeps the plain values for the rest of the
 * process. get returns a copy and lasting a reference. Both ask the override hook first on each
 * call and fall back to the decoded table when there is no hook or it returns no value.
 */
#include "build_settings.h"

#include <array>
#include <atomic>
#include <forward_list>
#include <mutex>

#include "build_settings_data.h"

namespace build_settings {
namespace {

std::atomic<detail::OverrideHook> g_hook{nullptr};

// Counts by the last enumerator, so InstallRoot must stay last in Setting.
constexpr std::size_t kCount = static_cast<std::size_t>(Setting::InstallRoot) + 1;

std::array<std::string, kCount> decodeAll() {
  using namespace data;
  // The order must match Setting, because lookups index by enumerator value: ConfigEndpoint2 is 1
  // and reads the second entry. A value missing at the end would still compile and leave an empty
  // string.
  return {kConfigEndpoint1.decrypt(), kConfigEndpoint2.decrypt(), kConfigEndpoint3.decrypt(),
          kChannel.decrypt(),         kProductId.decrypt(),       kUserAgent.decrypt(),
          kDohResolver.decrypt(),     kTlsCaBundle.decrypt(),     kPackageCaBundle.decrypt(),
          kTelemetryUrl.decrypt(),    kTelemetryLogType.decrypt(), kTelemetryProduct.decrypt(),
          kTelemetryAction.decrypt(), kPrivacyUrl.decrypt(),      kLogKey.decrypt(),
          kInstallRoot.decrypt()};
}

const std::array<std::string, kCount>& decoded() {
  // A local static is initialized once, even when several threads arrive first together.
  static const std::array<std::string, kCount> values = decodeAll();
  return values;
}

// Overriding values handed out by reference: never freed, since callers keep them.
const std::string& keepOverride(Setting setting, std::string value) {
  static std::mutex mutex;
  static std::array<std::forward_list<std::string>, kCount> kept;
  std::lock_guard<std::mutex> lock(mutex);
  auto& values = kept[static_cast<std::size_t>(setting)];
  // Only the newest value is compared, so repeating it adds nothing, while A, B, A stores three.
  // Adding to a forward_list moves no existing string, which keeps earlier references valid.
  if (values.empty() || values.front() != value) values.push_front(std::move(value));
  return values.front();
}

}  // namespace

std::string get(Setting setting) {
  if (auto hook = g_hook.load()) {
    if (auto value = hook(setting)) return *value;
  }
  return decoded()[static_cast<std::size_t>(setting)];
}

const std::string& lasting(Setting setting) {
  if (auto hook = g_hook.load()) {
    if (auto value = hook(setting)) return keepOverride(setting, std::move(*value));
  }
  return decoded()[static_cast<std::size_t>(setting)];
}

namespace detail {
void setOverrideHook(OverrideHook hook) { g_hook.store(hook); }
}  // namespace detail

}  // namespace build_settings
