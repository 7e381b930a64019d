// Shared set-up for the fuzz programs: a log that goes nowhere, and a private scratch place.
#pragma once

#include <string>

namespace fuzz_support {

// Sets the process log up in a throwaway directory and closes it, so that every later line
// is dropped: the fuzzer runs millions of inputs and must not fill a disk or a home folder.
void silenceLog();

// Gives the process (and its children) a /tmp of its own, a tmpfs in a private mount
// namespace, so that files left there can be counted without other processes' files
// getting in the way. Folders under /tmp that the fuzzer's arguments name (corpus, artifact
// prefix) stay reachable: they are bound into the new /tmp under the same names. False when
// the system does not allow it (not root); /tmp is then the shared one.
bool privateTmp(int argc, char** argv);

// Names in `dir` (not recursive).
std::string listDirectory(const std::string& dir);

}  // namespace fuzz_support
