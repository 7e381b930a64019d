// Where pkexec is missing or no polkit agent can answer it: lumora-install falls back to sudo,
// the window never does. Stand-ins take the place of pkexec and sudo.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "macos_safe_process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace macos_safe_process;
using test_support::TempDir;

namespace {

const std::string kMd5(32, 'a');
const std::string kPrompt = "Install Lumora, 100% sure: ";

class SudoFallback : public testing::Test {
 protected:
  void TearDown() override {
    allowSudoFallback("");
    detail::setElevationProgramForTesting("");
    detail::setSudoProgramForTesting("");
    detail::setAuthenticationAgentForTesting(-1);
  }
  fs::path script(const std::string& name, const std::string& body) {
    const auto path = dir / name;
    test_support::writeFile(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms(0755));
    return path;
  }
  // pkexec that marks that it ran and refuses; sudo that records its arguments, its locale
  // and then runs `then`.
  void standIns(bool pkexecPresent, const std::string& sudoThen = "shift 3; exec \"$@\"\n") {
    const auto pkexec = pkexecPresent ? script("pkexec", "touch '" + (dir / "pkexec-ran").string() + "'\nexit 126\n")
                                      : dir / "no-pkexec";
    detail::setElevationProgramForTesting(pkexec.string());
    const auto sudo = script("sudo", "printf '%s\\n' \"$@\" > '" + (dir / "sudo-args").string() + "'\n" +
                                         "printf '%s\\n' \"${LC_ALL-}\" > '" + (dir / "sudo-locale").string() +
                                         "'\n[ \"$1\" = -p ] && [ \"$3\" = -- ] || exit 99\n" + sudoThen);
    detail::setSudoProgramForTesting(sudo.string());
  }
  std::string sudoArgs() { return test_support::readFile(dir / "sudo-args"); }
  std::string package() {
    const auto path = dir / "p.deb";
    test_support::writeFile(path, "xyz");
    return path.string();
  }
  TempDir dir;
};

TEST_F(SudoFallback, ChoiceOfElevationProgram) {
  using K = detail::ElevationKind;
  struct Case {
    const char* name;
    bool pkexecPresent;
    int agent;
    bool terminal;  // sudo allowed
    bool sudoPresent;
    K kind;
  } cases[] = {
      {"pkexec with an agent", true, 1, true, true, K::Pkexec},
      {"pkexec missing, terminal", false, 1, true, true, K::Sudo},
      {"no agent, terminal", true, 0, true, true, K::Sudo},
      {"pkexec missing, window", false, 1, false, true, K::Unavailable},
      {"no agent, window", true, 0, false, true, K::Unavailable},
      {"neither pkexec nor sudo", false, 1, true, false, K::Unavailable},
  };
  const auto present = script("present", "exit 0\n");
  for (const auto& c : cases) {
    detail::setElevationProgramForTesting(c.pkexecPresent ? present.string() : (dir / "absent").string());
    detail::setSudoProgramForTesting(c.sudoPresent ? present.string() : (dir / "absent").string());
    detail::setAuthenticationAgentForTesting(c.agent);
    allowSudoFallback(c.terminal ? kPrompt : "");
    const auto elevation = detail::chooseElevation();
    EXPECT_EQ(elevation.kind, c.kind) << c.name;
    if (c.kind == K::Sudo) {
      EXPECT_EQ(elevation.sudoPrompt, "Install Lumora, 100%% sure: ") << c.name;
    }
    if (c.kind == K::Unavailable) {
      EXPECT_TRUE(elevation.program.empty()) << c.name;
    }
  }
}

TEST_F(SudoFallback, PromptEscapesEveryPercentSign) {
  EXPECT_EQ(detail::sudoPromptArgument("%p %% %"), "%%p %%%% %%");
  EXPECT_EQ(detail::sudoPromptArgument("请输入密码："), "请输入密码：");
}

// The real root program behind the sudo stand-in: the token it sends proves it reached the
// program's standard input through sudo.
TEST_F(SudoFallback, TerminalUsesSudoWithItsPromptAndTheTokenOnStandardInput) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  for (const bool pkexecPresent : {false, true}) {
    SCOPED_TRACE(pkexecPresent ? "no agent" : "pkexec missing");
    standIns(pkexecPresent);
    detail::setAuthenticationAgentForTesting(0);
    allowSudoFallback(kPrompt);
    std::atomic<int> authorized{0};
    const auto result = installVerifiedPackage(package(), 4, kMd5, {"S"}, [&] { ++authorized; });
    EXPECT_EQ(result.output, "Lumora installer validation failed: source-size-mismatch (65)");
    EXPECT_EQ(result.outcome, InstallOutcome::Failed);
    EXPECT_EQ(authorized.load(), 1);
    EXPECT_EQ(sudoArgs().rfind("-p\nInstall Lumora, 100%% sure: \n--\n/usr/bin/setsid\n--wait\n/bin/sh\n-c\n", 0), 0u)
        << sudoArgs();
    EXPECT_EQ(test_support::readFile(dir / "sudo-locale"), "C\n");
    EXPECT_FALSE(fs::exists(dir / "pkexec-ran"));
    fs::remove(dir / "sudo-args");
  }
}

TEST_F(SudoFallback, WindowNeverUsesSudo) {
  for (const bool pkexecPresent : {false, true}) {
    standIns(pkexecPresent);
    detail::setAuthenticationAgentForTesting(0);
    bool authorized = false;
    const auto result = installVerifiedPackage(package(), 4, kMd5, {"S"}, [&] { authorized = true; });
    EXPECT_EQ(result.outcome, InstallOutcome::AuthorizationUnavailable);
    EXPECT_FALSE(result.executed);
    EXPECT_FALSE(authorized);
    EXPECT_FALSE(fs::exists(dir / "sudo-args"));
    EXPECT_FALSE(fs::exists(dir / "pkexec-ran"));
  }
}

// Only a prompt refused before the root program started counts as dismissed.
TEST_F(SudoFallback, DismissedPromptIsACancellationAndNothingElseIs) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  struct Case {
    const char* name;
    std::string then;
    InstallOutcome outcome;
    bool authorized;
  } cases[] = {
      {"wrong password three times", "echo 'sudo: 3 incorrect password attempts' >&2; exit 1\n",
       InstallOutcome::Cancelled, false},
      {"empty password", "echo 'sudo: a password is required' >&2; exit 1\n", InstallOutcome::Cancelled, false},
      {"interrupted", "kill -INT $$\n", InstallOutcome::Cancelled, false},
      {"no terminal to ask on",
       "echo 'sudo: a terminal is required to read the password' >&2; echo 'sudo: a password is required' >&2\n"
       "exit 1\n",
       InstallOutcome::Failed, false},
      {"not allowed", "echo 'user is not in the sudoers file.' >&2; exit 1\n", InstallOutcome::Failed, false},
      {"root program ran, then the message", "shift 3; \"$@\"; echo 'sudo: 1 incorrect password attempt' >&2; exit 1\n",
       InstallOutcome::Failed, true},
  };
  for (const auto& c : cases) {
    standIns(false, c.then);
    allowSudoFallback(kPrompt);
    std::atomic<bool> authorized{false};
    const auto result = installVerifiedPackage(package(), 4, kMd5, {"S"}, [&] { authorized = true; });
    EXPECT_EQ(result.outcome, c.outcome) << c.name << ": " << result.output;
    EXPECT_EQ(authorized.load(), c.authorized) << c.name;
    if (c.outcome == InstallOutcome::Cancelled) {
      EXPECT_EQ(result.output, "User canceled. (-128)") << c.name;
    }
  }
}

}  // namespace
