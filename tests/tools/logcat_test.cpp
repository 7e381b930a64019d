/*
 * Runs the logcat tool inside the test process through logcat::run and checks its exit status,
 * output and error text. The encrypted input comes from log_cipher under one fixed key, so each
 * expected text is known. In these cases status 0 stands for success, 1 for a line or file that
 * could not be handled, and 2 for unusable options or keys. The key variable is passed as an
 * argument, so the real environment is not changed.
 */
#include "build_info.h"
#include "logcat.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "support/temp_dir.h"

namespace {

// Two cases change the first digit to get a key that is still well formed but wrong.
const char* kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

struct LogcatRun {
  int status;
  std::string out;
  std::string err;
};

// args is a copy, so the program name can go in front; that must happen before the pointers are
// taken, as inserting moves the strings. A null environmentKey stands for an unset variable, which
// differs from an empty one.
LogcatRun runLogcat(std::vector<std::string> args, const std::string& input = "",
                    const char* environmentKey = nullptr) {
  args.insert(args.begin(), "lumora-logcat");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  std::istringstream in(input);
  std::ostringstream out, err;
  const int status = logcat::run(static_cast<int>(argv.size()), argv.data(), in, out, err, environmentKey);
  return {status, out.str(), err.str()};
}

// Returns the line without a line feed; callers add the ending they want to test.
std::string encrypt(const std::string& text) {
  log_cipher::Key key{};
  log_cipher::parseHexKey(kKeyHex, key);
  std::string line;
  EXPECT_TRUE(log_cipher::EncryptLineWithKey(text, key, line));
  return line;
}

TEST(Logcat, DeciphersInOrderAndReportsBadLines) {
  const std::string input = encrypt("first line") + "\n" + "[ENCRYPT_FAILED]\n" + "plain text\n" +
                            encrypt("") + "\r\n" + "LG1:%%%%\n" + encrypt("last {} line");
  const LogcatRun run = runLogcat({"--key", kKeyHex}, input);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "first line\n[ENCRYPT_FAILED]\n\nlast {} line\n");
  EXPECT_EQ(run.err, "line 3: no LG1: prefix\nline 5: bad Base64\n");
}

TEST(Logcat, CleanInputExitsZero) {
  const LogcatRun run = runLogcat({"--key=" + std::string(kKeyHex)}, encrypt("a") + "\n" + encrypt("b") + "\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "a\nb\n");
  EXPECT_EQ(run.err, "");
}

TEST(Logcat, ReadsFilesAndNamesThemWhenSeveral) {
  test_support::TempDir dir;
  test_support::writeFile(dir / "one.log", encrypt("from one") + "\n");
  test_support::writeFile(dir / "two.log", "junk\n" + encrypt("from two") + "\n");
  const LogcatRun run = runLogcat({"--key", kKeyHex, (dir / "one.log").string(), (dir / "two.log").string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "from one\nfrom two\n");
  EXPECT_EQ(run.err, (dir / "two.log").string() + ": line 1: no LG1: prefix\n");
}

TEST(Logcat, WrongKeyIsAPaddingErrorNotGarbage) {
  std::string otherKey(kKeyHex);
  otherKey[0] = 'f';
  // A wrong key yields valid padding about once in 256 lines; ten lines make a miss certain enough.
  std::string input;
  for (int i = 0; i < 10; ++i) input += encrypt("secret") + "\n";
  const LogcatRun run = runLogcat({"--key", otherKey}, input);
  EXPECT_EQ(run.status, 1);
  // One reported line is enough. The output is not compared, because a line whose padding happens
  // to fit may print something.
  EXPECT_NE(run.err.find("bad padding"), std::string::npos);
}

// "abc" has the wrong length, while 64 times 'x' has the right length but no hexadecimal digits;
// both get the same message. The last row has a good key, so it gets as far as opening the file
// and ends with 1 instead of 2.
TEST(Logcat, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* text;
  } cases[] = {
      {{}, 2, "no key: give --key or --key-file, or set LUMORA_LOG_KEY"},
      {{"--key"}, 2, "needs a value"},
      {{"--key", "abc"}, 2, "64 hexadecimal digits"},
      {{"--key", std::string(64, 'x')}, 2, "64 hexadecimal digits"},
      {{"--bogus"}, 2, "unknown option"},
      {{"--key", kKeyHex, "/nonexistent/file"}, 1, "cannot open"},
  };
  for (const auto& c : cases) {
    const LogcatRun run = runLogcat(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_NE(run.err.find(c.text), std::string::npos) << run.err;
  }
  // Help and version succeed without a key and write to standard output.
  const LogcatRun help = runLogcat({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--key-file PATH"), std::string::npos);
  EXPECT_NE(help.out.find("LUMORA_LOG_KEY"), std::string::npos);
  EXPECT_NE(help.out.find("[ENCRYPT_FAILED]"), std::string::npos);
  EXPECT_NE(help.out.find("line N: "), std::string::npos);
  EXPECT_NE(help.out.find("--version"), std::string::npos);
  const LogcatRun version = runLogcat({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, build_info::versionText("lumora-logcat"));
}

// Covers where the key may come from and which source wins. Either command line option beats the
// environment, and giving both options is an error. A malformed key file ends the run even when
// the environment holds a good key, so there is no falling back.
TEST(Logcat, TakesTheKeyFromTheCommandLineAKeyFileOrTheEnvironment) {
  test_support::TempDir dir;
  std::string wrongKey(kKeyHex);
  wrongKey[0] = 'f';
  // Spaces in front and a line feed behind are accepted: 67 bytes, of which 64 are the key.
  test_support::writeFile(dir / "key", std::string("  ") + kKeyHex + "\n");
  test_support::writeFile(dir / "wrong", wrongKey + "\n");
  test_support::writeFile(dir / "short", "abcdef\n");
  // Far over 64 digits, this gets a message of its own, unlike the short file.
  test_support::writeFile(dir / "huge", std::string(5000, '0'));
  const std::string key = (dir / "key").string();
  // The table keeps only pointers to this string and to wrongKey, so both must outlive the loop.
  const std::string keyLine = std::string(kKeyHex) + "\n";
  const std::string input = encrypt("deciphered") + "\n";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* environment;
    int status;
    const char* err;  // a part of standard error; empty: none
  } cases[] = {
      {"command line", {"--key", kKeyHex}, nullptr, 0, ""},
      {"key file", {"--key-file", key}, nullptr, 0, ""},
      {"key file, = form", {"--key-file=" + key}, nullptr, 0, ""},
      {"environment", {}, kKeyHex, 0, ""},
      {"environment with a line feed", {}, keyLine.c_str(), 0, ""},
      {"malformed environment", {}, "0001020304050607", 2, "LUMORA_LOG_KEY must be exactly 64"},
      {"the command line wins over the environment", {"--key", kKeyHex}, wrongKey.c_str(), 0, ""},
      {"a key file wins over the environment", {"--key-file", key}, wrongKey.c_str(), 0, ""},
      {"both on the command line", {"--key", kKeyHex, "--key-file", key}, nullptr, 2, "not both"},
      {"missing key file", {"--key-file", (dir / "none").string()}, nullptr, 2, "cannot open the key file"},
      {"malformed key file", {"--key-file", (dir / "short").string()}, kKeyHex, 2, "short must be exactly 64"},
      {"oversized key file", {"--key-file", (dir / "huge").string()}, nullptr, 2, "is not a key file"},
      {"empty environment", {}, "", 2, "no key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const LogcatRun run = runLogcat(c.args, input, c.environment);
    EXPECT_EQ(run.status, c.status) << run.err;
    // In the rows about precedence the environment holds the wrong key, so this text appears only
    // if the right source was used.
    if (c.status == 0) {
      EXPECT_EQ(run.out, "deciphered\n");
    }
    if (*c.err == '\0') {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
      // An error message must not repeat the key, not even in the rows that supply a good one and
      // still fail.
      EXPECT_EQ(run.err.find(kKeyHex), std::string::npos) << "the key was echoed";
    }
  }
}

}  // namespace
