// The process log in tests: a fresh log per case, enciphered as the programs write it, and read
// back deciphered with the build's key.
#pragma once

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace test_support {

// Closes any log still open and sets up "downloader.log" (encrypted) in the product folder under
// `home`, which becomes XDG_DATA_HOME. Call it before anything of the case logs.
void startTestLog(const TempDir& home);

// One enciphered line deciphered; false (with the reason in `error`) when it does not decipher.
bool decipherLine(const std::string& line, std::string& plain, std::string& error);
// The deciphered lines of an enciphered log file; a line that does not decipher reads
// "<undecipherable: reason>".
std::vector<std::string> logLines(const std::string& path);
bool logContains(const std::string& path, const std::string& text);

// The same for the log of this case.
std::vector<std::string> logLines();
// How many lines of this case's log contain `text`.
int countLogLines(const std::string& text);

// A log of its own for one case, in a folder of its own.
class LogCapture {
 public:
  LogCapture() { startTestLog(home_); }
  // Everything logged so far, one deciphered line after another, each ending in a line feed.
  std::string text() const;

 private:
  TempDir home_;
};

}  // namespace test_support
