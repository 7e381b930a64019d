// The password prompt with the real programs: pkexec with polkit's text agent, and sudo, asked by
// ordinary users on a pseudo-terminal (or on none) inside the throwaway copy of the machine,
// where the test starts a system bus and polkitd, installs Lumora's polkit action and makes the
// users. The installer runs in prompt_probe, as the user, as a front end would call it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "install_support.h"
#include "support/temp_dir.h"
#include "support/throwaway_system.h"

namespace {

using namespace install_test;
using std::chrono::steady_clock;

constexpr const char kAdmin[] = "lumora-admin";  // in the sudo group
constexpr const char kPlain[] = "lumora-plain";  // in no administrators' group
constexpr const char kPassword[] = "Right-Pass-1";
constexpr const char kProbe[] = "/usr/local/bin/lumora-prompt-probe";
constexpr const char kSudoPrompt[] = "Password for Lumora: ";
constexpr const char kBusSocket[] = "/run/dbus/system_bus_socket";

// A system bus without activation, so that a stopped polkitd stays stopped.
constexpr const char kBusConfig[] = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus"/>
  </policy>
  <includedir>/usr/share/dbus-1/system.d</includedir>
  <includedir>/etc/dbus-1/system.d</includedir>
</busconfig>
)";

int shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A program of the test's, stopped (by its pid) when the object goes.
class Daemon {
 public:
  explicit Daemon(std::vector<std::string> argv) {
    pid_ = fork();
    if (pid_ != 0) return;
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  ~Daemon() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

 private:
  pid_t pid_ = -1;
};

// The probe as `user`, on a pseudo-terminal of its own or, without one, in a session without a
// terminal; what it and the prompts print is read as it comes.
class Probe {
 public:
  Probe(const char* user, const char* mode, const Package& package, int attempts, bool terminal,
        const std::string& lang = "C.UTF-8") {
    const passwd* entry = getpwnam(user);
    const std::string uid = std::to_string(entry->pw_uid), gid = std::to_string(entry->pw_gid);
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + gid, "--init-groups", "--",
                                     "/usr/bin/env", "-i", "HOME=" + std::string(entry->pw_dir),
                                     "USER=" + std::string(user), "LOGNAME=" + std::string(user), "SHELL=/bin/bash",
                                     "PATH=/usr/bin:/bin", "TERM=dumb", "LANG=" + lang, kProbe, mode, package.path,
                                     std::to_string(package.size), package.md5, std::to_string(attempts)};
    int pipeEnds[2] = {-1, -1};
    if (terminal) {
      pid_ = forkpty(&fd_, nullptr, nullptr, nullptr);
    } else {
      if (pipe(pipeEnds) != 0) return;
      pid_ = fork();
    }
    if (pid_ == 0) {
      if (!terminal) {
        setsid();
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(pipeEnds[1], 1);
        dup2(pipeEnds[1], 2);
      }
      std::vector<char*> args;
      for (auto& arg : argv) args.push_back(arg.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    if (!terminal) {
      close(pipeEnds[1]);
      fd_ = pipeEnds[0];
    }
  }
  ~Probe() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }

  // Waits for `text` after what was waited for before.
  bool expect(const std::string& text, std::chrono::seconds bound = std::chrono::seconds(30)) {
    const auto end = steady_clock::now() + bound;
    for (;;) {
      const auto at = transcript_.find(text, mark_);
      if (at != std::string::npos) {
        mark_ = at + text.size();
        return true;
      }
      if (steady_clock::now() > end || !readSome(end)) return false;
    }
  }
  // Answers once the prompt has turned echo off: the prompt discards what was typed before.
  // Ctrl-C is pressed again, as a person would, when the first came before sudo set up its
  // handling of it and nothing happened.
  bool answer(const std::string& text) {
    if (!waitUntil([this] { return !echoOn(); }, milliseconds(20000))) return false;
    send(text);
    for (int again = 0; text == "\x03" && again < 3 && !expect("attempt 1: ", std::chrono::seconds(3)); ++again) {
      send(text);
    }
    return true;
  }
  void send(const std::string& text) { ASSERT_EQ(write(fd_, text.data(), text.size()), ssize_t(text.size())); }
  // Reads to the end and waits for the probe.
  bool finish(std::chrono::seconds bound = std::chrono::seconds(60)) {
    const auto end = steady_clock::now() + bound;
    while (readSome(end)) {
    }
    ended_ = waitpid(pid_, nullptr, 0) == pid_;
    return ended_;
  }
  bool echoOn() const {
    termios mode{};
    return tcgetattr(fd_, &mode) == 0 && (mode.c_lflag & ECHO) != 0;
  }
  const std::string& transcript() const { return transcript_; }
  // The probe's lines about its attempts, in order.
  std::vector<std::string> attempts() const {
    std::vector<std::string> lines;
    for (auto at = transcript_.find("attempt "); at != std::string::npos; at = transcript_.find("attempt ", at + 1)) {
      // Not sudo's "3 incorrect password attempts"; a line may follow a prompt's last words.
      if (at + 8 >= transcript_.size() || !std::isdigit(static_cast<unsigned char>(transcript_[at + 8]))) continue;
      const auto end = transcript_.find_first_of("\r\n", at);
      lines.push_back(transcript_.substr(at, end == std::string::npos ? std::string::npos : end - at));
    }
    return lines;
  }

 private:
  // False at the end of output (EIO on a pseudo-terminal whose last user is gone) or the bound.
  bool readSome(steady_clock::time_point end) {
    const auto left = std::chrono::duration_cast<milliseconds>(end - steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(left)) <= 0) return false;
    char buffer[4096];
    const ssize_t got = read(fd_, buffer, sizeof buffer);
    if (got <= 0) return false;
    transcript_.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  bool ended_ = false;
  std::string transcript_;
  std::size_t mark_ = 0;
};

class RealPrompt : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!test_support::insideThrowawaySystem()) return;
    // Users, the probe, and Lumora's polkit action as its package installs it: all inside the copy.
    ASSERT_EQ(shell(std::string("id -u ") + kAdmin + " >/dev/null 2>&1 || useradd -m -s /bin/bash -G sudo " +
                    kAdmin),
              0);
    ASSERT_EQ(shell(std::string("id -u ") + kPlain + " >/dev/null 2>&1 || useradd -m -s /bin/bash " + kPlain), 0);
    ASSERT_EQ(shell(std::string("printf '%s\\n' ") + kAdmin + ":" + kPassword + " " + kPlain + ":" + kPassword +
                    " | chpasswd"),
              0);
    ASSERT_EQ(shell(std::string("install -m 755 '") + LUMORA_PROMPT_PROBE + "' " + kProbe), 0);
    const std::string source = LUMORA_SOURCE_DIR;
    ASSERT_EQ(shell("install -D -m 644 " + source + "/packaging/polkit/io.lumora.downloader.install.policy " +
                    macos_safe_process::kPolkitPolicyFile + " && install -D -m 755 " + LUMORA_ROOT_HELPER + " " +
                    macos_safe_process::kRootHelper + " && install -m 644 " + LUMORA_ROOT_PROGRAM +
                    " /usr/libexec/lumora/privileged-install && install -D -m 644 " + LUMORA_PACKAGE_ANCHORS +
                    " /usr/share/lumora/package-anchors.pem"),
              0);
    test_support::writeFile("/tmp/lumora-system-bus.conf", kBusConfig);
    ASSERT_EQ(shell("mkdir -p /run/dbus && rm -f /run/dbus/system_bus_socket"), 0);
    bus_ = new Daemon({"/usr/bin/dbus-daemon", "--config-file=/tmp/lumora-system-bus.conf", "--nofork", "--nopidfile"});
    ASSERT_TRUE(waitUntil([] { return fs::exists(kBusSocket); }, milliseconds(20000)));
  }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }
  void SetUp() override {
    LUMORA_SKIP_OUTSIDE_THROWAWAY_SYSTEM();
    // sudo's remembered passwords of an earlier case would skip the prompt.
    shell("rm -rf /run/sudo/ts");
  }
  void startPolkit() {
    polkit_ = std::make_unique<Daemon>(std::vector<std::string>{"/usr/lib/polkit-1/polkitd", "--no-debug"});
    ASSERT_TRUE(polkitKnowsTheAction());
  }
  // polkitd answers, and has read Lumora's action (it reads its folder again on a change).
  static bool polkitKnowsTheAction() {
    return waitUntil(
        [] {
          return shell(std::string("pkaction --action-id ") + macos_safe_process::kPolkitActionId + " >/dev/null 2>&1") ==
                 0;
        },
        milliseconds(30000));
  }
  // Readable by the prompt's users, as a user's own download is to that user.
  Package package(const std::string& name) {
    fs::permissions(dir.path(), fs::perms(0755));
    return makeSignedPackage(dir.path(), recipe(name));
  }

  static Daemon* bus_;
  std::unique_ptr<Daemon> polkit_;
  test_support::TempDir dir;
};
Daemon* RealPrompt::bus_ = nullptr;

struct Step {
  std::string waitFor;
  std::string send;
};
const std::string kRight = std::string(kPassword) + "\n";
const std::string kInstalled = "outcome=0 cause=none authorized=1";
const std::string kDismissed = "outcome=1 cause=dismissed authorized=0";

// Each answer at the prompt, for pkexec's text agent (polkitd running) and for sudo (polkitd
// stopped: the fallback): a dismissal is offered again and the second attempt, on the same
// file, installs; after a refusal that ends the run the terminal echoes again.
class EveryAnswer : public RealPrompt, public testing::WithParamInterface<bool> {};

TEST_P(EveryAnswer, AtThePrompt) {
  const bool withPolkit = GetParam();
  const std::string agentPrompt = "Password: ";
  struct Case {
    const char* name;
    bool polkit;
    std::vector<Step> steps;
    std::vector<std::string> attempts;
    bool withoutAction = false;  // a build run from its tree: pkexec's own prompt, for setsid
  } cases[] = {
      {"pkexec without Lumora's action", true, {{"/usr/bin/setsid", ""}, {agentPrompt, kRight}}, {kInstalled}, true},
      {"pkexec, right password", true, {{"Authentication is required to install Lumora", ""}, {agentPrompt, kRight}},
       {kInstalled}},
      {"pkexec, wrong password", true, {{agentPrompt, "wrong\n"}, {agentPrompt, kRight}}, {kDismissed, kInstalled}},
      {"pkexec, Ctrl-C", true, {{agentPrompt, "\x03"}}, {kDismissed}},
      {"pkexec, end of input", true, {{agentPrompt, "\x04"}}, {kDismissed}},
      {"sudo, right password", false, {{kSudoPrompt, kRight}}, {kInstalled}},
      {"sudo, three wrong passwords",
       false,
       {{kSudoPrompt, "wrong\n"}, {kSudoPrompt, "wrong\n"}, {kSudoPrompt, "wrong\n"}, {kSudoPrompt, kRight}},
       {kDismissed, kInstalled}},
      {"sudo, Ctrl-C", false, {{kSudoPrompt, "\x03"}}, {kDismissed}},
      {"sudo, end of input", false, {{kSudoPrompt, "\x04"}}, {kDismissed}},
  };
  int n = 0;
  for (const auto& c : cases) {
    if (c.polkit != withPolkit) continue;
    SCOPED_TRACE(c.name);
    if (c.polkit && !polkit_) startPolkit();
    if (!c.polkit) polkit_.reset();
    const std::string policy = macos_safe_process::kPolkitPolicyFile;
    if (c.withoutAction) {
      ASSERT_EQ(shell("mv " + policy + " /tmp/lumora-policy-aside"), 0);
      // polkitd reads its folder again on the change; until it has, it may not answer.
      ASSERT_TRUE(waitUntil(
          [] {
            return shell(std::string("pkaction --action-id ") + macos_safe_process::kPolkitActionId +
                         " >/dev/null 2>&1") != 0 &&
                   shell("pkaction --action-id org.freedesktop.policykit.exec >/dev/null 2>&1") == 0;
          },
          milliseconds(30000)));
    }
    const Package p = package("lumora-prompt-" + std::to_string(++n));
    Probe probe(kAdmin, "terminal", p, static_cast<int>(c.attempts.size()), true);
    for (const auto& step : c.steps) {
      ASSERT_TRUE(probe.expect(step.waitFor)) << "no \"" << step.waitFor << "\" in:\n" << probe.transcript();
      if (!step.send.empty()) {
        ASSERT_TRUE(probe.answer(step.send)) << probe.transcript();
      }
    }
    ASSERT_TRUE(probe.finish()) << probe.transcript();
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < c.attempts.size(); ++i) {
      expected.push_back("attempt " + std::to_string(i + 1) + ": " + c.attempts[i]);
    }
    EXPECT_EQ(probe.attempts(), expected) << probe.transcript();
    EXPECT_TRUE(probe.echoOn()) << "echo stays off";
    EXPECT_EQ(dpkgStatus(p.name), c.attempts.back() == kInstalled ? "install ok installed" : "");
    test_support::purgePackages({p.name});
    if (c.withoutAction) {
      ASSERT_EQ(shell("mv /tmp/lumora-policy-aside " + policy), 0);
      ASSERT_TRUE(polkitKnowsTheAction());
    }
  }
}

// pkexec with polkit's text agent; sudo, where polkitd does not answer.
INSTANTIATE_TEST_SUITE_P(RealPrograms, EveryAnswer, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& row) {
                           return std::string(row.param ? "Pkexec" : "SudoWithPolkitdStopped");
                         });

// What cannot be helped by asking again, or cannot ask at all, ends at once with its cause.
TEST_F(RealPrompt, NoPromptThatCannotHelp) {
  struct Case {
    const char* name;
    const char* user;
    const char* mode;
    bool polkit;
    bool terminal;
    std::vector<Step> steps;
    std::string attempt;
  } cases[] = {
      {"not an administrator", kPlain, "terminal", false, true, {{kSudoPrompt, kRight}},
       "outcome=3 cause=not_allowed authorized=0"},
      {"no terminal at all (ssh without -t)", kAdmin, "terminal", true, false, {},
       "outcome=4 cause=no_way_to_ask authorized=0"},
      {"polkitd stopped and no terminal", kAdmin, "terminal", false, false, {},
       "outcome=4 cause=no_way_to_ask authorized=0"},
      {"window from a terminal, no desktop agent", kAdmin, "window", true, true, {},
       "outcome=4 cause=no_way_to_ask authorized=0"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.polkit && !polkit_) startPolkit();
    if (!c.polkit) polkit_.reset();
    const Package p = package("lumora-refused-" + std::to_string(++n));
    const auto started = steady_clock::now();
    Probe probe(c.user, c.mode, p, 2, c.terminal);
    for (const auto& step : c.steps) {
      ASSERT_TRUE(probe.expect(step.waitFor)) << probe.transcript();
      ASSERT_TRUE(probe.answer(step.send)) << probe.transcript();
    }
    ASSERT_TRUE(probe.finish()) << probe.transcript();
    EXPECT_EQ(probe.attempts(), std::vector<std::string>{"attempt 1: " + c.attempt}) << probe.transcript();
    if (c.steps.empty()) {
      EXPECT_LT(steady_clock::now() - started, std::chrono::seconds(15));
    }
    EXPECT_EQ(dpkgStatus(p.name), "");
  }
}

// The action's message in the three languages, as the policy file holds it and as polkit's
// agent shows it.
TEST_F(RealPrompt, MessageNamesLumoraInThreeLanguages) {
  const std::string policy = test_support::readFile(macos_safe_process::kPolkitPolicyFile);
  struct Case {
    const char* lang;
    const char* element;
    const char* message;
  } cases[] = {
      {"C.UTF-8", "<message>", "Authentication is required to install Lumora"},
      {"zh_CN.UTF-8", "<message xml:lang=\"zh_CN\">", "安装 Lumora 需要验证身份"},
      {"zh_TW.UTF-8", "<message xml:lang=\"zh_TW\">", "安裝 Lumora 需要驗證身分"},
  };
  startPolkit();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    EXPECT_NE(policy.find(std::string(c.element) + c.message + "</message>"), std::string::npos);
    const Package p = package("lumora-message-" + std::to_string(++n));
    Probe probe(kAdmin, "terminal", p, 1, true, c.lang);
    EXPECT_TRUE(probe.expect(c.message)) << probe.transcript();
    EXPECT_TRUE(probe.answer("\x03"));
    ASSERT_TRUE(probe.finish()) << probe.transcript();
    EXPECT_EQ(probe.attempts(), std::vector<std::string>{"attempt 1: " + kDismissed}) << probe.transcript();
  }
}

}  // namespace
