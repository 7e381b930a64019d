// process_helper: the one way this program starts another program and collects what it writes.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace process_helper {

// The most standard input may carry: all of it is in the pipe before the child starts, so the
// parent never blocks on it and never meets a broken pipe.
inline constexpr std::size_t kMaxInput = 4096;

struct Options {
  // argv[0] is the program's absolute path (PATH is not searched) and also its name.
  std::vector<std::string> argv;
  // All of standard input, the pipe closed after it; unset: standard input reads /dev/null.
  std::optional<std::string> input;
  // Standard error into Result::error; otherwise both streams go into Result::output,
  // interleaved in the order written.
  bool separateError = false;
  // Called on the calling thread with each line of standard output (without its line feed)
  // as soon as it is complete, and with an unterminated last line at the end; Result::output
  // still gets all of it. For a child that reports its progress as it goes.
  std::function<void(const std::string& line)> onOutputLine;
  // Asked about every 200 ms while the program runs; the first time it says yes, the program
  // gets SIGTERM (once). For a wait with a bound, such as an unanswered password prompt.
  std::function<bool()> stopWanted;
};

struct Result {
  int exitCode = -1;
  std::string output;
  std::string error;
};

// Starts the program with the parent's environment and collects its output without a size
// limit. The child keeps the caller's process group and terminal (a password prompt may need
// them) but starts with every signal at its default and none blocked, whatever the caller
// ignores or blocks. Blocks until the program has ended.
//
// Returns true when the program was started; `exitCode` is then its exit status (0..255), 128 +
// the signal number that ended it, or -1 should its status be lost (the caller ignores SIGCHLD).
// Returns false with `exitCode` -1 and empty texts when it could not be started (no such
// program, a relative path, more input than kMaxInput, a descriptor or spawn step that failed).
//
// Thread-safe: every descriptor it creates is close-on-exec and sits above 0-2, so programs
// started at the same time by other threads inherit none of them, and a caller running with
// standard descriptors closed still gives the child the streams it asked for.
bool run(const Options& options, Result& result);

// The program and arguments with standard input from /dev/null, standard output and error
// interleaved into `output`; the return value and `exitCode` as for run.
bool ExecuteProcessWithOutput(const std::string& executable, const std::vector<std::string>& arguments,
                              std::string& output, int& exitCode);

}  // namespace process_helper
