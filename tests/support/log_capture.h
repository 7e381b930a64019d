// Points the process log at a test directory (encrypted, as the application writes it) and
// reads it back deciphered. Call startTestLog before anything logs.
#pragma once

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace test_support {

void startTestLog(const TempDir& home);
// The deciphered lines of the current log file.
std::vector<std::string> logLines();
// How many log lines contain `text`.
int countLogLines(const std::string& text);

}  // namespace test_support
