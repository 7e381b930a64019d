#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "fs/file_helper.h"
#include "fs/path_helper.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "utils/string_helper.h"

namespace fs = std::filesystem;
using test_support::TempDir;

namespace {

// The name runs from the last slash to the first '?' or '#', so "Lumora.deb#a?b" gives
// "Lumora.deb". Characters that some file systems refuse become one underscore each, and a
// backslash is among them, not a separator.
TEST(StringHelper, FileNameFromUrl) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://cdn.example/pkg/Lumora_2.1.deb?sig=abc#frag", "Lumora_2.1.deb"},
      {"https://cdn.example/pkg/Lumora.deb#a?b", "Lumora.deb"},
      {"https://cdn.example/pkg/", ""},
      {"https://cdn.example/pkg/a:b*c<d>e|f\"g\\h.deb", "a_b_c_d_e_f_g_h.deb"},
      {"no-slash.deb", "no-slash.deb"},
      {"", ""},
  };
  for (const auto& [url, name] : cases) EXPECT_EQ(string_helper::getFileNameFromUrl(url), name) << url;
}

TEST(StringHelper, GenerateUuidIsUpperCaseAndFresh) {
  const std::string a = string_helper::generateUUID();
  ASSERT_EQ(a.size(), 36u);
  // Groups of 8, 4, 4, 4 and 12 digits put the dashes here; 32 digits and 4 dashes make 36.
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(a[i], '-');
  for (char c : a) EXPECT_FALSE(std::islower(static_cast<unsigned char>(c))) << a;
  EXPECT_NE(a, string_helper::generateUUID());
}

TEST(StringHelper, CaseInsensitiveMatch) {
  struct Case {
    const char* a;
    const char* b;
    bool match;
  } cases[] = {
      {"Lumora Demo Signer", "LUMORA DEMO SIGNER", true},
      {"Lumora Demo Signer", "Lumora Demo Signer ", false},
      {"", "", true},
      {"a", "", false},
      {"0123456789ABCDEF", "0123456789abcdef", true},
      // Only ASCII letters fold: other bytes, digits and punctuation must match exactly.
      {"\xc4", "\xe4", false},
      {"[", "{", false},
      {"@", "`", false},
  };
  for (const auto& c : cases) EXPECT_EQ(string_helper::isCaseInsensitiveMatch(c.a, c.b), c.match) << c.a << "|" << c.b;
}

TEST(StringHelper, Join) {
  const struct {
    std::vector<std::string> parts;
    const char* separator;
    const char* joined;
  } cases[] = {
      {{}, ",", ""},
      {{"a"}, ",", "a"},
      {{"https://a/x.deb", "https://b/x.deb"}, ",", "https://a/x.deb,https://b/x.deb"},
      {{"", "b", ""}, ", ", ", b, "},
      {{"one", "two", "three"}, "\n", "one\ntwo\nthree"},
  };
  for (const auto& c : cases) EXPECT_EQ(string_helper::join(c.parts, c.separator), c.joined) << c.joined;
}

TEST(StringHelper, ToLowerFoldsAsciiLettersOnly) {
  EXPECT_EQ(string_helper::toLower("Lumora Demo SIGNER 0-9 @[`{"), "lumora demo signer 0-9 @[`{");
  EXPECT_EQ(string_helper::toLower("\xc4\xd6\xdc"), "\xc4\xd6\xdc");
  // The explicit length 3 keeps the zero byte in the string, so folding has to go on past it to
  // reach the B.
  EXPECT_EQ(string_helper::toLower(std::string("A\0B", 3)), std::string("a\0b", 3));
}

TEST(StringHelper, HexDigest) {
  const struct {
    std::string text;
    std::size_t digits;
    bool hex;
  } cases[] = {
      {"0123456789abcdefABCDEF0123456789", 32, true},
      {"0123456789abcdefABCDEF012345678", 32, false},
      {"0123456789abcdefABCDEF01234567890", 32, false},
      {"0123456789abcdefABCDEF012345678g", 32, false},
      {"0123456789abcdef ABCDEF012345678", 32, false},
      {std::string("0123456789abcdef\0BCDEF0123456789", 32), 32, false},
      {"", 0, true},
      {"/:@G`g", 6, false},
  };
  for (const auto& c : cases) EXPECT_EQ(string_helper::isHexDigest(c.text, c.digits), c.hex) << c.text;
  // These are the neighbours of the digit ranges: '/' and ':' around 0-9, '@' and 'G' around A-F,
  // '`' and 'g' around a-f. The byte 0xff is negative where char is signed, so it also tries a
  // value below them all.
  for (char c : std::string("/:@G`g\xff")) EXPECT_EQ(string_helper::hexDigitValue(c), -1) << c;
  EXPECT_EQ(string_helper::hexDigitValue('0'), 0);
  EXPECT_EQ(string_helper::hexDigitValue('9'), 9);
  EXPECT_EQ(string_helper::hexDigitValue('a'), 10);
  EXPECT_EQ(string_helper::hexDigitValue('F'), 15);
}

TEST(StringHelper, OperatingSystemVersionNamesTheKernel) {
  struct utsname name {};
  ASSERT_EQ(uname(&name), 0);
  EXPECT_EQ(string_helper::getOperatingSystemVersion(string_helper::OperatingSystemVersionKind::KernelRelease),
            std::string("Linux ") + name.release);
}

TEST(PathHelper, GenericFormat) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a//b///c", "/a/b/c"}, {"/a/b/", "/a/b/"}, {"//host/x", "//host/x"}, {"///x", "/x"}, {"", ""}, {"a//", "a/"},
  };
  // Runs of slashes shrink to one and a trailing slash stays. Exactly two at the start are kept,
  // since POSIX lets them have a meaning of their own; three become one.
  for (const auto& [in, out] : cases) EXPECT_EQ(path_helper::pathToNarrow(path_helper::pathFromUtf8(in)), out) << in;
}

TEST(PathHelper, JoinPath) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"/tmp", "x.deb", "/tmp/x.deb"}, {"/tmp/", "x.deb", "/tmp/x.deb"}, {"/a//b", "x", "/a/b/x"},
      {"", "x.deb", "x.deb"},          {"rel", "x", "rel/x"},
  };
  for (const auto& [dir, name, path] : cases) EXPECT_EQ(path_helper::joinPath(dir, name), path) << dir;
}

TEST(FileHelper, AppdataDirFollowsXdgThenHome) {
  test_support::ScopedEnv environment;
  struct Case {
    const char* xdg;
    const char* home;
    const char* expected;
  } cases[] = {
      {"/data/xdg", "/home/u", "/data/xdg"},
      {"", "/home/u", "/home/u/.local/share"},
      {nullptr, "/home/u", "/home/u/.local/share"},
      {nullptr, "", "/.local/share"},
  };
  for (const auto& c : cases) {
    environment.set("XDG_DATA_HOME", c.xdg);
    environment.set("HOME", c.home);
    // An empty XDG_DATA_HOME counts as missing, but an empty HOME counts as set: the last row is
    // the empty text plus the suffix.
    EXPECT_EQ(file_helper::getAppdataDir(), c.expected);
  }
}

// getAppdataDir in a child process running as `uid` (when given) with neither XDG_DATA_HOME
// nor HOME set, so that only the password database can answer.
std::string appdataDirWithoutHome(std::optional<uid_t> uid) {
  int out[2];
  if (pipe(out) != 0) return "<no pipe>";
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    // Groups go first, then the group ids, then the user ids, because a process that has given up
    // root can no longer change its groups. Setting the saved ids as well leaves no way back.
    if (uid && (setgroups(0, nullptr) != 0 || setresgid(*uid, *uid, *uid) != 0 || setresuid(*uid, *uid, *uid) != 0)) {
      _exit(2);
    }
    unsetenv("XDG_DATA_HOME");
    unsetenv("HOME");
    const std::string dir = file_helper::getAppdataDir();
    const bool written = ::write(out[1], dir.data(), dir.size()) == static_cast<ssize_t>(dir.size());
    // _exit skips the exit handlers and the buffered output that the fork copied from the parent;
    // exit would run and flush them a second time.
    _exit(written ? 0 : 3);
  }
  // The parent's copy of the write end must be closed, or the read loop below would never see the
  // end of the data.
  close(out[1]);
  std::string dir;
  char buffer[256];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) dir.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  // The wait comes after the read loop, so a child blocked on a full pipe cannot leave both
  // processes waiting.
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child failed>";
  return dir;
}

TEST(FileHelper, AppdataDirWithoutHomeAsksThePasswordDatabase) {
  struct Case {
    const char* name;
    std::optional<uid_t> uid;  // none: this process's own user
    std::string expected;
  };
  // The password database is read here independently; a user it does not know has no folder.
  const passwd* own = getpwuid(getuid());
  ASSERT_NE(own, nullptr);
  // getpwuid may reuse its storage on the next call, so the folder is copied into a string before
  // the look-ups below.
  std::vector<Case> cases = {{"own user", std::nullopt, std::string(own->pw_dir) + "/.local/share"}};
  // Only root can switch users; under another account the own-user row is the whole test.
  if (geteuid() == 0) {
    const passwd* nobody = getpwuid(65534);
    if (nobody) cases.push_back({"nobody", 65534, std::string(nobody->pw_dir) + "/.local/share"});
    uid_t unknown = 4000000;
    while (getpwuid(unknown)) ++unknown;
    cases.push_back({"unknown user", unknown, ""});
  }
  for (const auto& c : cases) EXPECT_EQ(appdataDirWithoutHome(c.uid), c.expected) << c.name;
}

TEST(FileHelper, DeleteUpdateInfoFile) {
  TempDir home;
  test_support::startTestLog(home);
  TempDir dir;
  // Absent: success without a log line.
  EXPECT_TRUE(file_helper::deleteUpdateInfoFile(dir.str()));
  EXPECT_TRUE(test_support::logLines().empty());
  // Present: removed.
  test_support::writeFile(dir / "updateinfo.json", "{}");
  EXPECT_TRUE(file_helper::deleteUpdateInfoFile(dir.str()));
  EXPECT_FALSE(fs::exists(dir / "updateinfo.json"));
  // No directory: failure with the error line.
  EXPECT_FALSE(file_helper::deleteUpdateInfoFile(""));
  // Both counts cover the log since the start of the test, so they are taken before the directory
  // case adds a failure of its own.
  EXPECT_EQ(test_support::countLogLines("[error]"), 1);
  EXPECT_EQ(test_support::countLogLines("getUpdateInfoFilePath failed: local_app_data_dir is empty"), 1);
  // Something that cannot be removed as a file (a non-empty directory): failure, logged.
  fs::create_directories(dir / "updateinfo.json" / "inner");
  // A filesystem remove would delete an empty directory too; the inner folder is what makes this
  // one fail.
  EXPECT_FALSE(file_helper::deleteUpdateInfoFile(dir.str()));
  EXPECT_EQ(test_support::countLogLines("Failed to delete updateinfo.json: "), 1);
}

}  // namespace
