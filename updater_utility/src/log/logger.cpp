#include "log/logger.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "fs/file_helper.h"
#include "fs/path_helper.h"
#include "fs/private_dir.h"
#include "log/encrypted_file_sink.h"
#include "log/function_name.h"
#include "log/secret_mask.h"

namespace velto_log {
namespace {

// Not set up -> set up (init_logger, or a first write) -> closed (close_logger) -> set up again
// (init_logger only: a late write after the close must not start a log of its own).
enum class Phase { NotSetUp, SetUp, Closed };

// g_setUp serialises set-up, close and the path; writers only touch g_logger, atomically.
std::mutex g_setUp;
Phase g_phase = Phase::NotSetUp;
std::shared_ptr<spdlog::logger> g_logger;
std::string g_log_path;
std::string g_product_name;

std::string productFolder(const std::string& product) {
  if (product == "LumoraAI") return "Lumora AI";
  if (product.empty()) return "updater";
  return product;
}

// The log folder: the product's "Logs" folder under the application data, made or tightened
// to 0700; without a home (or when that folder is a link or someone else's) the private folder
// "Logs" in /tmp, else a fresh one beside it. Empty when none can be had: the log then has no
// file, rather than one in a folder that others can read or redirect. `reason` says why the
// first choice was not used.
std::filesystem::path chooseLogDir(const std::string& product, std::string& reason) {
  namespace fs = std::filesystem;
  const std::string appData = file_helper::getAppdataDir();
  if (!appData.empty()) {
    const fs::path own = path_helper::pathFromUtf8(appData) / productFolder(product) / "Logs";
    if (private_dir::makeOwn(path_helper::pathToNarrow(own), reason)) return own;
  }
  std::string sharedReason;
  const std::string shared = private_dir::claim("/tmp", "Logs", private_dir::Fallback::FreshFolder, sharedReason);
  if (!sharedReason.empty()) reason += (reason.empty() ? "" : "; ") + sharedReason;
  return shared.empty() ? fs::path() : path_helper::pathFromUtf8(shared);
}

// The plain sink opens with fopen; the file is made owner-only as soon as it exists.
spdlog::file_event_handlers ownerOnlyFile() {
  spdlog::file_event_handlers handlers;
  handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) { fchmod(fileno(file), 0600); };
  return handlers;
}

void setUp(const std::string& product, const std::string& fileName, StorageMode mode) {
  namespace fs = std::filesystem;
  g_phase = Phase::SetUp;
  g_product_name = product;
  g_log_path.clear();
  std::string dirReason;
  const fs::path logDir = chooseLogDir(product, dirReason);
  if (logDir.empty()) {
    // Lines are dropped, as when the file cannot be opened.
    std::atomic_store(&g_logger, std::make_shared<spdlog::logger>("updater"));
    return;
  }

  std::error_code ec;
  const fs::path logPath = logDir / path_helper::pathFromUtf8(fileName);
  g_log_path = path_helper::pathToNarrow(logPath);

  const auto status = fs::symlink_status(logPath, ec);
  if (status.type() != fs::file_type::none && status.type() != fs::file_type::not_found) {
    fs::remove(logPath, ec);
  }

  try {
    spdlog::sink_ptr sink;
    if (mode == StorageMode::Encrypted) {
      sink = std::make_shared<encrypted_file_sink>(g_log_path);
    } else {
      sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(g_log_path, true, ownerOnlyFile());
    }
    auto logger = std::make_shared<spdlog::logger>("updater", std::move(sink));
    logger->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] %v", spdlog::pattern_time_type::local);
    logger->set_level(spdlog::level::info);
    if (!dirReason.empty()) {
      logger->log(spdlog::level::warn, "{}:{} {}: {}", __FILE__, __LINE__, __func__,
                  secret_mask::mask("Log folder: " + dirReason));
    }
    std::atomic_store(&g_logger, std::move(logger));
  } catch (...) {
    std::atomic_store(&g_logger, spdlog::default_logger());
  }
}

spdlog::level::level_enum toSpdlog(Level level) {
  switch (level) {
    case Level::Warning: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Debug: return spdlog::level::debug;
    default: return spdlog::level::info;
  }
}

}  // namespace

void init_logger(const std::string& product_name) {
  init_logger(product_name, "updater.log", StorageMode::Plain);
}

void init_logger(const std::string& product_name, const std::string& file_name) {
  init_logger(product_name, file_name, StorageMode::Plain);
}

void init_logger(const std::string& product_name, const std::string& file_name, StorageMode mode) {
  const std::string product = product_name;
  const std::string file = file_name;
  std::lock_guard<std::mutex> lock(g_setUp);
  if (g_phase != Phase::SetUp) setUp(product, file, mode);
}

void write(Level level, const char* file, int line, const char* function, const char* format, ...) {
  if (!std::atomic_load(&g_logger)) {
    std::lock_guard<std::mutex> lock(g_setUp);
    if (g_phase == Phase::NotSetUp) setUp(g_product_name, "updater.log", StorageMode::Plain);
  }
  const std::shared_ptr<spdlog::logger> logger = std::atomic_load(&g_logger);
  va_list args;
  va_start(args, format);
  detail::write(logger, level, file, line, function, format, args);
  va_end(args);
}

std::string get_log_path() {
  std::lock_guard<std::mutex> lock(g_setUp);
  return g_log_path;
}

void close_logger() {
  std::lock_guard<std::mutex> lock(g_setUp);
  if (g_phase == Phase::SetUp) g_phase = Phase::Closed;
  auto logger = std::atomic_exchange(&g_logger, std::shared_ptr<spdlog::logger>());
  if (logger) {
    try {
      logger->flush();
      spdlog::drop(logger->name());
    } catch (...) {
    }
  }
  spdlog::shutdown();
}

namespace detail {

void reset() {
  close_logger();
  std::lock_guard<std::mutex> lock(g_setUp);
  g_phase = Phase::NotSetUp;
  g_log_path.clear();
  g_product_name.clear();
}

void write(const std::shared_ptr<spdlog::logger>& logger, Level level, const char* file, int line,
           const char* function, const char* format, va_list args) {
  if (!logger) return;
  try {
    // Whatever a line quotes (libcurl's account, a URL, an error text), no credential in it
    // reaches the file, nor the uploads that carry the file.
    const std::string message = secret_mask::mask(formatMessage(format, args));
    logger->log(toSpdlog(level), "{}:{} {}: {}", file ? file : "", line, plainFunctionName(function), message);
  } catch (...) {
    // A line that cannot be written is lost; the caller never sees an error.
  }
}

std::string formatMessage(const char* format, va_list args) {
  if (!format) return {};
  va_list measure;
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length < 0) return format;
  std::vector<char> buffer(static_cast<std::size_t>(length) + 1, '\0');
  va_list second;
  va_copy(second, args);
  std::vsnprintf(buffer.data(), buffer.size(), format, second);
  va_end(second);
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

}  // namespace detail
}  // namespace velto_log
