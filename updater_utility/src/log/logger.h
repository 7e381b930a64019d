// velto_log: the program's one log. Every line goes through velto_log::write, which never
// throws; once the log is set up it blocks on nothing but the sink's mutex. Set up once per
// run of the program; a closed log can be set up again.
#pragma once

#include <cstdarg>
#include <memory>
#include <string>

namespace spdlog {
class logger;
}

namespace velto_log {

enum class Level : int { Info = 0, Warning = 1, Error = 2, Debug = 3 };
enum class StorageMode : int { Plain = 0, Encrypted = 1 };

void init_logger(const std::string& product_name);
void init_logger(const std::string& product_name, const std::string& file_name);
// Sets the log up unless it already is: while a log is open, later calls (whatever their
// arguments) change nothing. The log file is removed and recreated by each set-up. A write
// before any set-up sets up a plain "updater.log".
void init_logger(const std::string& product_name, const std::string& file_name, StorageMode mode);

// `function` is a plain name or the compiler's full signature of the caller (the macros below
// pass that, so that a line written inside a lambda names the function around it).
void write(Level level, const char* file, int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

std::string get_log_path();

// Flushes and releases the logger; later writes are dropped until init_logger is called again.
void close_logger();

namespace detail {
// Closes the log and forgets that it was ever set up, as at the start of a process, so that the
// next write sets up "updater.log" again. For test programs that run many cases in one process.
void reset();

void write(const std::shared_ptr<spdlog::logger>& logger, Level level, const char* file, int line,
           const char* function, const char* format, va_list args);
std::string formatMessage(const char* format, va_list args);
}  // namespace detail

}  // namespace velto_log

// The caller's file, line and plain function name go with every line.
#define VLOG_INFO(...) \
  ::velto_log::write(::velto_log::Level::Info, __FILE__, __LINE__, __PRETTY_FUNCTION__, __VA_ARGS__)
#define VLOG_WARN(...) \
  ::velto_log::write(::velto_log::Level::Warning, __FILE__, __LINE__, __PRETTY_FUNCTION__, __VA_ARGS__)
#define VLOG_ERROR(...) \
  ::velto_log::write(::velto_log::Level::Error, __FILE__, __LINE__, __PRETTY_FUNCTION__, __VA_ARGS__)
