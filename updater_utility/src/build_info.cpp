/*
 * Hands out values fixed by macros at build time and joins them into the version text: the
 * program's name and version on one line, the settings fingerprint on the next, labelled when
 * development settings remain.
 */
#include "build_info.h"

#include "build_info_data.h"

namespace build_info {

const char* version() { return LUMORA_VERSION; }

const char* settingsFingerprint() { return LUMORA_SETTINGS_FINGERPRINT; }

bool developmentSettings() { return LUMORA_DEVELOPMENT_SETTINGS != 0; }

std::string versionText(const std::string& program) {
  std::string text = program + " " + version() + "\nbuild settings " + settingsFingerprint();
  if (developmentSettings()) text += " (development settings: not for release)";
  return text + "\n";
}

}  // namespace build_info
