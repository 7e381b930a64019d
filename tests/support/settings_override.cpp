/*
 * Keeps the replaced settings in one map under g_mutex and hands build_settings a hook, lookup,
 * that answers from it. Emptying the map leaves the hook installed, so it then returns nullopt for
 * each setting.
 */
#include "support/settings_override.h"

#include <map>
#include <mutex>
#include <optional>

namespace test_settings {
namespace {

std::mutex g_mutex;
std::map<build_settings::Setting, std::string>& values() {
  static std::map<build_settings::Setting, std::string> map;
  return map;
}

std::optional<std::string> lookup(build_settings::Setting setting) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = values().find(setting);
  if (it == values().end()) return std::nullopt;
  return it->second;
}

}  // namespace

void set(build_settings::Setting setting, const std::string& value) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    values()[setting] = value;
  }
  // The lock ends before this call, so g_mutex is not held while build_settings runs.
  build_settings::detail::setOverrideHook(&lookup);
}

void clear() {
  std::lock_guard<std::mutex> lock(g_mutex);
  values().clear();
}

}  // namespace test_settings
