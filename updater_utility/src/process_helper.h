// process_helper: runs a program and collects what it writes.
#pragma once

#include <string>
#include <vector>

namespace process_helper {

// Starts `executable` (an absolute path; PATH is not searched) with `arguments` after the
// program name and the parent's environment, standard input from /dev/null, and standard
// output and standard error both into `output`, interleaved in the order written, without a
// size limit. Blocks until the program has ended.
//
// Returns true when the program was started and waited for, whatever its status; `exitCode`
// is then the exit status (0..255) or 128 + the signal number that ended it. Returns false
// with `exitCode` -1 and an empty `output` when it could not be started. Thread-safe: the
// descriptors it creates are close-on-exec, so programs started at the same time by other
// threads do not inherit them.
bool ExecuteProcessWithOutput(const std::string& executable, const std::vector<std::string>& arguments,
                              std::string& output, int& exitCode);

}  // namespace process_helper
