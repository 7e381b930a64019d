// The real window as a screen reader meets it: its AT-SPI tree and events read through the
// registry (at-spi2-core) by the Python client, under Xvfb, in a D-Bus session of the test's
// own. The window program is the shipped one over a scripted engine that the test paces one
// event at a time (window_child/main.cpp); after each step the focused object, its name and
// description, and what a reader heard (focus moves, name changes of the focused object) are
// compared with what a user must hear.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QProcess>
#include <QStringList>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kPython = "/usr/bin/python3";

// What a reader has after one action (atspi_probe.py prints one line per action).
struct Heard {
  std::string action, role, name, description, heard;
};

std::vector<std::string> split(const std::string& line, char separator) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  for (;;) {
    const auto end = line.find(separator, start);
    parts.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// Why this machine cannot run the reader; empty when it can.
std::string missingParts() {
  for (const char* program : {"/usr/bin/Xvfb", "/usr/bin/dbus-run-session", "/usr/libexec/at-spi-bus-launcher", kPython}) {
    if (access(program, X_OK) != 0) return std::string(program) + " is missing";
  }
  QProcess check;
  check.start(kPython, {"-c", "import gi; gi.require_version('Atspi', '2.0'); from gi.repository import Atspi"});
  if (!check.waitForFinished(30000) || check.exitCode() != 0) return "the Python AT-SPI client is missing";
  return {};
}

// Plays `actions` on a window whose engine plays `script`; one Heard per action.
std::vector<Heard> readWindow(const std::string& script, const QStringList& actions) {
  test_support::TempDir dir;
  fs::create_directories(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all);
  const std::string steps = (dir / "steps").string();
  EXPECT_EQ(mkfifo(steps.c_str(), 0600), 0);

  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("XDG_RUNTIME_DIR", QString::fromStdString((dir / "run").string()));
  env.insert("XDG_DATA_HOME", QString::fromStdString((dir / "data").string()));
  env.insert("LUMORA_TEST_SCRIPT", QString::fromStdString(script));
  env.insert("LUMORA_TEST_STEPS", QString::fromStdString(steps));
  env.remove("DISPLAY");
  env.remove("DBUS_SESSION_BUS_ADDRESS");
  QProcess probe;
  probe.setProcessEnvironment(env);
  QStringList arguments = {"--", kPython, "-W", "ignore", LUMORA_ATSPI_PROBE, LUMORA_DOWNLOADER_UNDER_TEST};
  arguments += actions;
  probe.start("/usr/bin/dbus-run-session", arguments);
  EXPECT_TRUE(probe.waitForFinished(120000)) << "the reader did not finish";
  const std::string out = probe.readAllStandardOutput().toStdString();
  EXPECT_EQ(probe.exitCode(), 0) << out << probe.readAllStandardError().toStdString();

  std::vector<Heard> lines;
  for (const std::string& line : split(out, '\n')) {
    // The probe's own lines, in the order of the actions; the registry, started by the bus,
    // may write a line of its own to the same output.
    if (lines.size() == static_cast<std::size_t>(actions.size())) break;
    if (line.rfind(actions.at(int(lines.size())).toStdString() + "\t", 0) != 0) continue;
    std::vector<std::string> f = split(line, '\t');
    f.resize(5);
    lines.push_back({f[0], f[1], f[2], f[3], f[4]});
  }
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(actions.size())) << out;
  return lines;
}

// One expected line: the focused object after the action, and what must have been heard
// (every entry of `mustHear`, in order, each a whole "focus:..." or "name:..." item).
struct Expect {
  const char* action;
  const char* role;
  const char* name;
  const char* description;
  std::vector<std::string> mustHear;
  bool heardExactly = false;  // nothing else was heard either
};

void expectHeard(const std::vector<Heard>& got, const std::vector<Expect>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const Expect& w = want[i];
    const Heard& g = got[i];
    SCOPED_TRACE(std::to_string(i) + " " + w.action);
    EXPECT_EQ(g.action, w.action);
    if (g.action.rfind("inspect:", 0) == 0) continue;  // its own line, checked by the case
    EXPECT_EQ(g.role, w.role);
    EXPECT_EQ(g.name, w.name);
    EXPECT_EQ(g.description, w.description);
    const std::vector<std::string> heard = g.heard.empty() ? std::vector<std::string>{} : split(g.heard, '|');
    std::vector<std::string> items;
    for (std::string item : heard) {
      while (!item.empty() && item.front() == ' ') item.erase(0, 1);
      while (!item.empty() && item.back() == ' ') item.pop_back();
      items.push_back(item);
    }
    if (w.heardExactly) {
      EXPECT_EQ(items, w.mustHear) << g.heard;
      continue;
    }
    std::size_t at = 0;
    for (const std::string& must : w.mustHear) {
      while (at < items.size() && items[at] != must) ++at;
      EXPECT_LT(at, items.size()) << "not heard: " << must << " in: " << g.heard;
      if (at < items.size()) ++at;
    }
  }
}

class ScreenReader : public testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = missingParts();
    // CI installs them (scripts/install-deps.sh: xvfb, dbus, at-spi2-core, python3-gi,
    // gir1.2-atspi-2.0); elsewhere the case says what it lacks.
    if (!missing.empty()) GTEST_SKIP() << missing;
  }
};

}  // namespace

TEST_F(ScreenReader, ARunThatFailsIsFollowedAndItsFailureSpokenThenClosedByKeyboard) {
  const std::vector<Heard> got = readWindow(
      "fail-download", {"wait", "press:立即安装", "step", "step", "step", "inspect:进度", "key:Tab", "decoration",
                        "key:Escape", "gone"});
  expectHeard(got,
              {
                  {"wait", "push button", "立即安装", "", {"focus:push button:立即安装"}},
                  // Straight to the status line: nothing in between is announced.
                  {"press:立即安装", "label", "正在下载，请稍等...  0%", "",
                   {"focus:label:正在下载，请稍等...  0%"}, true},
                  {"step", "label", "正在下载，请稍等...  10%", "", {"name:label:正在下载，请稍等...  10%"}, true},
                  {"step", "label", "正在下载，请稍等...  50%", "", {"name:label:正在下载，请稍等...  50%"}, true},
                  // The failure arrives by focus, as the bridge drops alerts.
                  {"step", "label", "下载失败，请检查网络后重试", "", {"focus:label:下载失败，请检查网络后重试"}},
                  {"inspect:进度", "", "", "", {}},
                  {"key:Tab", "push button", "关闭", "", {"focus:push button:关闭"}, true},
                  {"decoration", "", "", "", {}, true},
                  {"key:Escape", "none", "", "", {}},
                  {"gone", "", "0", "", {}},
              });
  // The progress bar shows; it offers nothing to do.
  ASSERT_GT(got.size(), 5u);
  EXPECT_NE(got[5].role.find("role=progress bar"), std::string::npos) << got[5].role;
  const std::string noActions = "actions=";
  EXPECT_EQ(got[5].role.substr(got[5].role.size() - noActions.size()), noActions) << got[5].role;
  EXPECT_EQ(got[5].role.find("Value"), std::string::npos) << got[5].role;
}

TEST_F(ScreenReader, ADismissedPasswordPromptFocusesRetryAndTheRetrySucceeds) {
  const std::vector<Heard> got =
      readWindow("cancel-password", {"wait", "press:立即安装", "step", "step", "step", "step", "step", "press:重试", "step",
                                     "step", "step", "gone"});
  expectHeard(got, {
                       {"wait", "push button", "立即安装", "", {"focus:push button:立即安装"}},
                       {"press:立即安装", "label", "正在下载，请稍等...  0%", "", {"focus:label:正在下载，请稍等...  0%"}},
                       {"step", "label", "正在下载，请稍等...  50%", "", {"name:label:正在下载，请稍等...  50%"}},
                       {"step", "label", "正在校验，请稍等...  80%", "", {"name:label:正在校验，请稍等...  80%"}},
                       {"step", "label", "正在校验，请稍等...  80%", "", {}, true},
                       {"step", "label", "正在安装，请稍等...  95%  需校验密码完成安装", "",
                        {"name:label:正在安装，请稍等...  95%  需校验密码完成安装"}},
                       // The link, described with what went wrong.
                       {"step", "push button", "重试", "已取消安装，如需安装请重新运行", {"focus:push button:重试"}},
                       {"press:重试", "label", "正在下载，请稍等...  0%", "", {"focus:label:正在下载，请稍等...  0%"}},
                       {"step", "label", "正在安装，请稍等...  95%  需校验密码完成安装", "",
                        {"name:label:正在安装，请稍等...  95%  需校验密码完成安装"}},
                       {"step", "label", "正在安装，请稍等...  96%", "", {"name:label:正在安装，请稍等...  96%"}},
                       {"step", "label", "安装完成", "", {"name:label:安装完成"}},
                       // The window closes itself after success.
                       {"gone", "", "0", "", {}},
                   });
}

TEST_F(ScreenReader, TheLanguageMenuIsAnnouncedAndAnEnglishRunSucceeds) {
  const std::vector<Heard> got =
      readWindow("succeed", {"wait", "key:Tab", "key:Tab", "inspect:语言：简体中文", "key:space", "key:down", "key:down",
                             "key:return", "press:Install Now", "step", "step", "step", "step", "step", "step",
                             "gone"});
  expectHeard(got,
              {
                  {"wait", "push button", "立即安装", "", {"focus:push button:立即安装"}},
                  // The close button is in the round while closing is allowed.
                  {"key:Tab", "push button", "关闭", "", {"focus:push button:关闭"}, true},
                  {"key:Tab", "combo box", "语言：简体中文", "", {"focus:combo box:语言：简体中文"}, true},
                  {"inspect:语言：简体中文", "", "", "", {}},
                  {"key:space", "combo box", "语言：简体中文", "", {"focus:menu item:简体中文"}},
                  {"key:down", "none", "", "", {"focus:menu item:繁體中文"}},
                  {"key:down", "none", "", "", {"focus:menu item:English"}},
                  // Back on the selector, once, in the chosen language.
                  {"key:return", "combo box", "Language: English", "", {"focus:combo box:Language: English"}},
                  {"press:Install Now", "label", "Downloading, please wait...  0%", "",
                   {"focus:label:Downloading, please wait...  0%"}, true},
                  {"step", "label", "Downloading, please wait...  50%", "", {"name:label:Downloading, please wait...  50%"}},
                  {"step", "label", "Verifying, please wait...  80%", "", {"name:label:Verifying, please wait...  80%"}},
                  {"step", "label", "Verifying, please wait...  80%", "", {}, true},
                  {"step", "label", "Installing, please wait...  95%  Enter your password to complete installation", "",
                   {"name:label:Installing, please wait...  95%  Enter your password to complete installation"}},
                  {"step", "label", "Installing, please wait...  96%", "", {"name:label:Installing, please wait...  96%"}},
                  {"step", "label", "Installation completed", "", {"name:label:Installation completed"}},
                  {"gone", "", "0", "", {}},
              });
  ASSERT_GT(got.size(), 3u);
  // The selector says that it opens a list: a combo box, collapsed while its menu is closed.
  EXPECT_NE(got[3].role.find("role=combo box"), std::string::npos) << got[3].role;
  EXPECT_NE(got[3].role.find("expandable"), std::string::npos) << got[3].role;
  EXPECT_NE(got[3].role.find("collapsed"), std::string::npos) << got[3].role;
}
