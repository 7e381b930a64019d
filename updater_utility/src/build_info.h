// Which build a program is, for `--version`: the project version and a fingerprint of the
// build settings (never the settings themselves).
#pragma once

#include <string>

namespace build_info {

// The project version, the same for every program of a build.
const char* version();

// Two builds with the same fingerprint were configured with the same settings. It is a
// truncated digest: nothing of the values can be read from it.
const char* settingsFingerprint();

// A development default is left in the settings (demo services, development PKI or log key).
bool developmentSettings();

// What `PROGRAM --version` prints: name and version, then the fingerprint (labelled when the
// build keeps development settings); ends with a line break.
std::string versionText(const std::string& program);

}  // namespace build_info
