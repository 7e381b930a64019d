#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/file_helper.h"
#include "utils/path_helper.h"
#include "utils/string_helper.h"

namespace fs = std::filesystem;
using test_support::TempDir;

namespace {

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
  };
  for (const auto& c : cases) EXPECT_EQ(string_helper::isCaseInsensitiveMatch(c.a, c.b), c.match) << c.a << "|" << c.b;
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
  for (const auto& [in, out] : cases) EXPECT_EQ(path_helper::pathToNarrow(path_helper::pathFromUtf8(in)), out) << in;
}

class Environment {
 public:
  explicit Environment(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) saved_ = v;
  }
  ~Environment() {
    if (saved_) setenv(name_, saved_->c_str(), 1);
    else unsetenv(name_);
  }
  void set(const char* value) {
    if (value) setenv(name_, value, 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(FileHelper, AppdataDirFollowsXdgThenHome) {
  Environment xdg("XDG_DATA_HOME");
  Environment home("HOME");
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
    xdg.set(c.xdg);
    home.set(c.home);
    EXPECT_EQ(file_helper::getAppdataDir(), c.expected);
  }
  // No HOME: the password database answers.
  xdg.set(nullptr);
  home.set(nullptr);
  const std::string fromPasswd = file_helper::getAppdataDir();
  EXPECT_TRUE(fromPasswd.empty() || fromPasswd.size() > std::string("/.local/share").size()) << fromPasswd;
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
  EXPECT_EQ(test_support::countLogLines("[error]"), 1);
  EXPECT_EQ(test_support::countLogLines("getUpdateInfoFilePath failed: local_app_data_dir is empty"), 1);
  // Something that cannot be removed as a file (a non-empty directory): failure, logged.
  fs::create_directories(dir / "updateinfo.json" / "inner");
  EXPECT_FALSE(file_helper::deleteUpdateInfoFile(dir.str()));
  EXPECT_EQ(test_support::countLogLines("Failed to delete updateinfo.json: "), 1);
}

}  // namespace
