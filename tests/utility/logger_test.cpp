/*
 * Runs the logger end to end and reads the result back from disk, then tries the encrypted sink on
 * its own and the shortening of function signatures. The log path follows XDG_DATA_HOME at set-up,
 * so the logger tests point it at a temporary folder first, through startTestLog or setenv.
 * Records then go in through the VLOG macros or velto_log::write; logLines returns them
 * deciphered, while readFile and plainLines show what is really stored. The logger is
 * process-wide: the first set-up holds until close_logger, and after that only init_logger opens a
 * log again.
 */
#include "log/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "build_settings.h"
#include "log/encrypted_file_sink.h"
#include "log/function_name.h"
#include "support/log_capture.h"
#include "support/settings_override.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using test_support::TempDir;

namespace {

// lstat looks at the name itself, so a link would show its own mode and not its target's. The mask
// keeps the set-id and sticky bits, which makes the comparisons exact.
unsigned modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> plainLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Logger, LineLayoutAndLevelTexts) {
  TempDir home;
  test_support::startTestLog(home);
  velto_log::write(velto_log::Level::Info, "/src/a.cpp", 12, "runDownload", "value %d of %s", 7, "x");
  velto_log::write(velto_log::Level::Warning, "/src/b.cpp", 3, "shutdown", "warned");
  velto_log::write(velto_log::Level::Error, nullptr, 4, nullptr, "failed");
  velto_log::write(velto_log::Level::Debug, "/src/c.cpp", 5, "f", "never written");
  velto_log::write(static_cast<velto_log::Level>(7), "/src/d.cpp", 6, "g", "unknown level");
  velto_log::write(velto_log::Level::Info, "/src/e.cpp", 8, "h", "%s", "braces {} and {0} stay");

  const auto lines = test_support::logLines();
  // Six writes give five lines because Debug is dropped. A level outside the enum, 7 here, is
  // still written, as info, and a null file or function leaves its place empty, as in ":4 :
  // failed".
  ASSERT_EQ(lines.size(), 5u);
  const std::string stamp = R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )";
  const char* expected[] = {
      R"(\[info\] /src/a\.cpp:12 runDownload: value 7 of x$)",
      R"(\[warning\] /src/b\.cpp:3 shutdown: warned$)",
      R"(\[error\] :4 : failed$)",
      R"(\[info\] /src/d\.cpp:6 g: unknown level$)",
      R"(\[info\] /src/e\.cpp:8 h: braces \{\} and \{0\} stay$)",
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_search(lines[i], std::regex(stamp + expected[i]))) << lines[i];
  }
  EXPECT_EQ(velto_log::get_log_path(), (home.path() / "Lumora" / "Logs" / "downloader.log").string());
}

TEST(Logger, FileIsRecreatedAtSetUpAndNothingIsInClear) {
  TempDir home;
  const fs::path logPath = home.path() / "Lumora" / "Logs" / "downloader.log";
  fs::create_directories(logPath.parent_path());
  test_support::writeFile(logPath, "line of an earlier run\n");
  test_support::startTestLog(home);
  VLOG_INFO("secret-looking text %s", "s3cr3t");

  const std::string raw = test_support::readFile(logPath);
  EXPECT_EQ(raw.find("earlier run"), std::string::npos);
  EXPECT_EQ(raw.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(raw.rfind("LG1:", 0), 0u);
  const auto lines = test_support::logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" TestBody: secret-looking text s3cr3t"), std::string::npos) << lines[0];
}

TEST(Logger, SecondInitChangesNothingAndCloseDropsLaterWrites) {
  TempDir home;
  test_support::startTestLog(home);
  const std::string first = velto_log::get_log_path();
  // Another name, file and storage mode are passed on purpose: if this call took effect, the path
  // would change.
  velto_log::init_logger("Other", "other.log", velto_log::StorageMode::Plain);
  EXPECT_EQ(velto_log::get_log_path(), first);
  VLOG_INFO("before close");
  velto_log::close_logger();
  VLOG_INFO("after close");
  std::ifstream in(first);
  int count = 0;
  for (std::string line; std::getline(in, line);) ++count;
  EXPECT_EQ(count, 1);
}

TEST(Logger, AClosedLogIsSetUpAgainByInitOnly) {
  TempDir first, second;
  test_support::startTestLog(first);
  const std::string firstPath = velto_log::get_log_path();
  VLOG_INFO("first run");
  velto_log::close_logger();
  VLOG_INFO("between the runs");
  EXPECT_EQ(velto_log::get_log_path(), firstPath) << "a late write must not set up a log of its own";

  // The new folder counts only because the log is closed and init_logger follows; the variable
  // alone does not move a log.
  setenv("XDG_DATA_HOME", second.str().c_str(), 1);
  velto_log::init_logger("Lumora", "downloader.log", velto_log::StorageMode::Encrypted);
  VLOG_INFO("second run");
  const std::string secondPath = velto_log::get_log_path();
  EXPECT_EQ(secondPath, (second.path() / "Lumora" / "Logs" / "downloader.log").string());

  const auto linesOf = [](const std::string& path) {
    std::vector<std::string> messages;
    // Keeps what follows the last ": ", which is the bare message as long as the message has no ":
    // " of its own.
    for (const auto& line : test_support::logLines(path)) messages.push_back(line.substr(line.rfind(": ") + 2));
    return messages;
  };
  EXPECT_EQ(linesOf(firstPath), std::vector<std::string>{"first run"});
  EXPECT_EQ(linesOf(secondPath), std::vector<std::string>{"second run"});
}

TEST(Logger, WriteBeforeSetUpMakesAPlainUpdaterLog) {
  TempDir home;
  // startTestLog is not used here, since it would set up the log; the write on the next line has
  // to do that by itself.
  setenv("XDG_DATA_HOME", home.str().c_str(), 1);
  VLOG_WARN("early %d", 1);
  // Comes too late: the early write has already set up the plain log, so "late" must land in the
  // same file, readable without a key.
  velto_log::init_logger("Lumora", "downloader.log", velto_log::StorageMode::Encrypted);
  VLOG_INFO("late");
  velto_log::close_logger();
  const std::string path = (home.path() / "updater" / "Logs" / "updater.log").string();
  EXPECT_EQ(velto_log::get_log_path(), path);
  const auto lines = plainLines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[warning]"), std::string::npos);
  EXPECT_NE(lines[0].find("early 1"), std::string::npos);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(fs::path(path).parent_path()), 0700u);
}

TEST(Logger, FolderAndFileAreTheUsersAlone) {
  TempDir home;
  // A folder left open by an earlier version is tightened; the umask does not widen the file.
  const fs::path logDir = home.path() / "Lumora" / "Logs";
  fs::create_directories(logDir);
  fs::permissions(logDir, static_cast<fs::perms>(0755));
  // With a umask of 0 nothing is masked off, so the 0600 found below must come from the logger
  // itself. The umask belongs to the whole process and is put back before the checks.
  const mode_t old = umask(0);
  test_support::startTestLog(home);
  VLOG_INFO("one line");
  umask(old);
  EXPECT_EQ(modeOf(logDir), 0700u);
  EXPECT_EQ(modeOf(velto_log::get_log_path()), 0600u);
  EXPECT_EQ(test_support::logLines().size(), 1u);
}

// A key text that does not parse: run in a fresh process, since the key is read once per process.
TEST(LoggerDeathTest, AKeyThatDoesNotParseEnciphersNothingAndSaysSoOnce) {
  // The threadsafe style starts the test binary again for the child instead of only forking, so a
  // key already read by an earlier test in this process is not carried over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto child = [] {
    // Declared outside the inner block because std::exit does not unwind the stack: the block must
    // end first for TempDir's destructor to run, and the result has to outlive it.
    bool onlyMarkers = false;
    {
      TempDir home;
      test_settings::set(build_settings::Setting::LogKey, "0123456789abcdef not a key");
      test_support::startTestLog(home);
      VLOG_INFO("first %s", "s3cr3t");
      VLOG_WARN("second");
      VLOG_ERROR("third");
      onlyMarkers = test_support::readFile(velto_log::get_log_path()) ==
                    "[ENCRYPT_FAILED]\n[ENCRYPT_FAILED]\n[ENCRYPT_FAILED]\n";
    }
    std::exit(onlyMarkers ? 0 : 1);
  };
  // The notice must appear once for three failed records. It may give the length of the key text,
  // 16 + 10 = 26 characters, and the marker that replaces the lines, but no part checked here of
  // the key itself.
  const auto onceOnStderr = [](const std::string& err) {
    const auto at = err.find("log key");
    return at != std::string::npos && err.find("log key", at + 1) == std::string::npos &&
           err.find("26 characters") != std::string::npos && err.find("[ENCRYPT_FAILED]") != std::string::npos &&
           err.find("0123456789abcdef") == std::string::npos;
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), testing::Matcher<const std::string&>(testing::Truly(onceOnStderr)));
}

class ProductFolder : public testing::TestWithParam<std::pair<std::string, std::string>> {};

TEST_P(ProductFolder, IsChosenFromTheProductName) {
  TempDir home;
  setenv("XDG_DATA_HOME", home.str().c_str(), 1);
  velto_log::init_logger(GetParam().first, "x.log");
  EXPECT_EQ(velto_log::get_log_path(), (home.path() / GetParam().second / "Logs" / "x.log").string());
  // Nothing has been written yet, so the file must already be created by the set-up.
  EXPECT_TRUE(fs::exists(velto_log::get_log_path()));
}

INSTANTIATE_TEST_SUITE_P(Names, ProductFolder,
                         testing::Values(std::make_pair("LumoraAI", "Lumora AI"), std::make_pair("Lumora", "Lumora"),
                                         std::make_pair("", "updater")));

TEST(Logger, LongMessagesAreNotTruncated) {
  TempDir home;
  test_support::startTestLog(home);
  const std::string big(100000, 'z');
  VLOG_INFO("%s", big.c_str());
  const auto lines = test_support::logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(big), std::string::npos);
}

// The sink on its own, with a bare pattern so the record text is exactly the message.
class EncryptedSink : public testing::Test {
 protected:
  std::string decipher(const std::string& line) {
    std::string plain, error;
    EXPECT_TRUE(test_support::decipherLine(line, plain, error)) << error;
    return plain;
  }
  void log(velto_log::encrypted_file_sink& sink, const std::string& text) {
    // The record is built by hand and given straight to the sink, so no logger with its level
    // filter or own pattern comes between.
    sink.log(spdlog::details::log_msg("t", spdlog::level::info, text));
  }
  TempDir dir;
};

TEST_F(EncryptedSink, StripsTrailingLineEndsAndWritesOneLinePerRecord) {
  const std::string path = (dir.path() / "s.log").string();
  velto_log::encrypted_file_sink sink(path);
  sink.set_pattern("%v");
  log(sink, "first\r\n\n");
  log(sink, "");
  log(sink, "same");
  log(sink, "same");
  const std::string raw = test_support::readFile(path);
  ASSERT_EQ(raw.back(), '\n');
  const auto lines = plainLines(path);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(decipher(lines[0]), "first");
  // An empty record still takes a full block of padding: 16 bytes of vector and 16 of cipher text
  // make 32, which is 44 Base64 characters after the 4 of the prefix.
  EXPECT_EQ(lines[1].size(), 4u + 44u);
  EXPECT_EQ(decipher(lines[1]), "");
  // Equal texts must not give equal lines, or repeated messages would show in the file.
  EXPECT_NE(lines[2], lines[3]);
  EXPECT_EQ(decipher(lines[3]), "same");
}

TEST_F(EncryptedSink, DropsRecordsWhileTheFileCannotBeOpenedThenResumes) {
  // A directory in the file's place makes every open fail, also for root.
  const fs::path path = dir.path() / "blocked.log";
  fs::create_directory(path);
  velto_log::encrypted_file_sink sink(path.string());
  sink.set_pattern("%v");
  // The failed open must not throw, and the record is dropped, not kept for later. The next record
  // tries the open again, so the file ends up with "kept" alone.
  log(sink, "lost");
  fs::remove(path);
  log(sink, "kept");
  const auto lines = plainLines(path.string());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(decipher(lines[0]), "kept");
}

TEST_F(EncryptedSink, ALinkInTheFilesPlaceIsNeverFollowed) {
  // The set-up removes whatever is at the name; a link planted after that must not redirect
  // the log, even for one record.
  const fs::path path = dir.path() / "s.log";
  test_support::writeFile(dir / "target", "kept\n");
  fs::create_symlink(dir / "target", path);
  velto_log::encrypted_file_sink sink(path.string());
  sink.set_pattern("%v");
  // Opening through the link would append to the target, so the record is given up instead. Once
  // the link is gone, the next record creates a new file, with mode 0600 from the start.
  log(sink, "lost");
  EXPECT_EQ(test_support::readFile(dir / "target"), "kept\n");
  fs::remove(path);
  log(sink, "kept");
  EXPECT_EQ(modeOf(path), 0600u);
  const auto lines = plainLines(path.string());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(decipher(lines[0]), "kept");
}

}  // namespace

TEST(Logger, FunctionNamesArePlainAlsoFromLambdas) {
  struct Row {
    const char* signature;
    const char* plain;
  };
  // The rows mix GCC spellings such as "<lambda(int)>" with Clang ones such as "(lambda at ...)"
  // and "(anonymous class)". Spaces, "::" and parentheses also occur in return types, template
  // arguments and parameters, so cutting at the last '(' is not enough: in Cls::make that one
  // belongs to std::function<void(int)>.
  const Row rows[] = {
      {"runDownload", "runDownload"},
      {"bool AbstractUpdater::fileIntegrityVerification()", "fileIntegrityVerification"},
      {"AbstractUpdater::fileIntegrityVerification()::<lambda(int)>", "fileIntegrityVerification"},
      {"void ns::A::run(const std::string&) const::<lambda()>::<lambda(int)>", "run"},
      {"std::vector<std::basic_string<char> > util::split(const std::string&, char)", "split"},
      {"static std::pair<int, int> Cls::make(std::function<void(int)>) [with T = int]", "make"},
      {"int main(int, char**)", "main"},
      {"auto Cls::run()::(lambda at /src/a.cpp:12:3)::operator()() const", "run"},
      {"auto Cls::run()::(anonymous class)::operator()() const", "run"},
      {"", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(velto_log::plainFunctionName(row.signature), row.plain) << row.signature;
  EXPECT_EQ(velto_log::plainFunctionName(nullptr), "");

  // A line written from a lambda names the function the lambda is in.
  TempDir home;
  test_support::startTestLog(home);
  // Inside a lambda the compiler's plain function name is "operator()", which would say nothing in
  // a log; TestBody is the method that gtest makes from the test.
  [] { VLOG_INFO("from a lambda"); }();
  const auto lines = test_support::logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" TestBody: from a lambda"), std::string::npos) << lines[0];
}
