// Where pkexec is missing or no polkit agent can answer it: lumora-install falls back to sudo,
// the window never does. Stand-ins take the place of pkexec and sudo here, to reach outcomes
// the real programs give only slowly (a 5-minute prompt) or by text; prompt_test.cpp runs the
// real ones.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include "install/macos_safe_process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace macos_safe_process;
using test_support::TempDir;

namespace {

// Thirty-two characters, the length of an MD5 in hex. The digest itself is never reached, since
// the claimed size already fails to match.
const std::string kMd5(32, 'a');
const std::string kPrompt = "Install Lumora, 100% sure: ";

class SudoFallback : public testing::Test {
 protected:
  // The overrides are set through free functions and outlast the fixture object, so each is put
  // back here. WindowNeverUsesSudo depends on it: it never calls allowSudoFallback and expects
  // sudo to stay out of use.
  void TearDown() override {
    allowSudoFallback("");
    detail::setElevationProgramForTesting("");
    detail::setSudoProgramForTesting("");
    detail::setAuthenticationAgentForTesting(-1);
    detail::setTerminalForTesting(-1);
    detail::setPromptTimeoutForTesting(0);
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
    // When pkexec is to be missing, the path names a file that is never created. When present, the
    // script leaves a mark before it exits with 126, pkexec's status for a dismissed prompt, so a
    // test can tell that it was started at all.
    const auto pkexec = pkexecPresent ? script("pkexec", "touch '" + (dir / "pkexec-ran").string() + "'\nexit 126\n")
                                      : dir / "no-pkexec";
    detail::setElevationProgramForTesting(pkexec.string());
    // Arguments go one to a line, and the locale line is empty when LC_ALL is unset. Both records
    // are written before the check of the argument layout, so they survive an exit with 99. The
    // default ending shifts away -p, the prompt and --, then runs the remaining command in place
    // of the script.
    const auto sudo = script("sudo", "printf '%s\\n' \"$@\" > '" + (dir / "sudo-args").string() + "'\n" +
                                         "printf '%s\\n' \"${LC_ALL-}\" > '" + (dir / "sudo-locale").string() +
                                         "'\n[ \"$1\" = -p ] && [ \"$3\" = -- ] || exit 99\n" + sudoThen);
    detail::setSudoProgramForTesting(sudo.string());
  }
  std::string sudoArgs() { return test_support::readFile(dir / "sudo-args"); }
  // Three bytes, while the tests claim a size of 4: the root program, once reached, stops at the
  // size check and nothing is installed.
  std::string package() {
    const auto path = dir / "p.deb";
    test_support::writeFile(path, "xyz");
    return path.string();
  }
  // Recorded files last for a whole test, across the passes of its loop.
  TempDir dir;
};

TEST(ElevationChoice, TheWayThatCanAsk) {
  using K = detail::ElevationKind;
  using P = detail::PolkitAnswer;
  struct Case {
    const char* name;
    // The braces below are positional, so a new or moved field in ElevationFacts shifts the
    // meaning of every row.
    detail::ElevationFacts facts;  // pkexec, polkit, session agent, text agent, terminal, front end, sudo, helper
    K kind;
    // Compared only in rows that expect Pkexec; elsewhere it is filler.
    bool textAgent;
    // Compared only in rows that expect Unavailable.
    InstallCause cause;
  } cases[] = {
      {"desktop agent", {true, P::NeedsPassword, true, true, false, false, true, true}, K::Pkexec, false,
       InstallCause::None},
      {"desktop terminal: the desktop's agent", {true, P::NeedsPassword, true, true, true, true, true, true},
       K::Pkexec, false, InstallCause::None},
      {"terminal: polkit's text agent", {true, P::NeedsPassword, false, true, true, true, true, true}, K::Pkexec,
       true, InstallCause::None},
      {"authorization kept", {true, P::Authorized, false, true, true, true, true, false}, K::Pkexec, true,
       InstallCause::None},
      {"polkitd stopped: sudo", {true, P::Unreachable, true, true, true, true, true, true}, K::Sudo, false,
       InstallCause::None},
      {"no text agent: sudo", {true, P::NeedsPassword, false, false, true, true, true, true}, K::Sudo, false,
       InstallCause::None},
      {"pkexec missing: sudo", {false, P::Unreachable, false, false, true, true, true, false}, K::Sudo, false,
       InstallCause::None},
      {"window from a terminal, no desktop agent", {true, P::NeedsPassword, false, true, true, false, true, true},
       K::Unavailable, false, InstallCause::NoWayToAsk},
      {"ssh without a terminal", {true, P::NeedsPassword, false, true, false, true, true, true}, K::Unavailable,
       false, InstallCause::NoWayToAsk},
      {"polkit refuses, no terminal", {true, P::Refused, true, true, false, true, true, true}, K::Unavailable,
       false, InstallCause::NotAllowed},
      {"polkit refuses, sudo may", {true, P::Refused, true, true, true, true, true, true}, K::Sudo, false,
       InstallCause::None},
      {"neither pkexec nor sudo", {false, P::Unreachable, false, false, true, true, false, false}, K::Unavailable,
       false, InstallCause::NoWayToAsk},
  };
  for (const auto& c : cases) {
    const auto elevation = detail::decideElevation(c.facts, "Password, 100%: ");
    EXPECT_EQ(elevation.kind, c.kind) << c.name;
    if (c.kind == K::Pkexec) {
      EXPECT_EQ(elevation.textAgent, c.textAgent) << c.name;
      // The choice passes the helper's presence through unchanged: "authorization kept" has none
      // and still expects pkexec.
      EXPECT_EQ(elevation.helper, c.facts.helper) << c.name;
    }
    if (c.kind == K::Sudo) {
      // The single percent sign given above comes back doubled, as sudo expands percent sequences
      // in its prompt.
      EXPECT_EQ(elevation.sudoPrompt, "Password, 100%%: ") << c.name;
    }
    if (c.kind == K::Unavailable) {
      EXPECT_EQ(elevation.cause, c.cause) << c.name;
    }
  }
}

TEST_F(SudoFallback, PromptEscapesEveryPercentSign) {
  // Four percent signs become eight: a pair that is already doubled is doubled again, so sudo
  // prints the text exactly as given.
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
    detail::setTerminalForTesting(1);
    allowSudoFallback(kPrompt);
    // A counter rather than a flag, so that a second call would show.
    std::atomic<int> authorized{0};
    const auto result = installVerifiedPackage(package(), 4, kMd5, {"S"}, [&] { ++authorized; });
    // This text comes from the root program, which found 3 bytes where 4 were claimed.
    EXPECT_EQ(result.output, "Lumora installer validation failed: source-size-mismatch (65)");
    EXPECT_EQ(result.outcome, InstallOutcome::Failed);
    EXPECT_EQ(authorized.load(), 1);
    // rfind from position 0 is a test for a prefix; the shell text after -c is left open.
    EXPECT_EQ(sudoArgs().rfind("-p\nInstall Lumora, 100%% sure: \n--\n/usr/bin/setsid\n--wait\n/bin/sh\n-c\n", 0), 0u)
        << sudoArgs();
    EXPECT_EQ(test_support::readFile(dir / "sudo-locale"), "C\n");
    EXPECT_FALSE(fs::exists(dir / "pkexec-ran"));
    // Otherwise the second pass could succeed on the arguments recorded by the first.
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
    EXPECT_EQ(result.cause, InstallCause::NoWayToAsk);
    EXPECT_FALSE(result.executed);
    EXPECT_FALSE(authorized);
    EXPECT_FALSE(fs::exists(dir / "sudo-args"));
    EXPECT_FALSE(fs::exists(dir / "pkexec-ran"));
  }
}

// Only a prompt refused before the root program started counts as dismissed, whatever anything
// printed; the statuses are those of the real sudo.
TEST_F(SudoFallback, DismissedPromptIsACancellationAndNothingElseIs) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  struct Case {
    const char* name;
    // Runs with all the arguments still in place, hence the shift 3 in the rows that go on to the
    // root program.
    std::string then;
    InstallOutcome outcome;
    InstallCause cause;
    // True wherever the root program started, even if the run then failed.
    bool authorized;
  } cases[] = {
      {"three wrong passwords", "exit 1\n", InstallOutcome::Cancelled, InstallCause::Dismissed, false},
      {"interrupted", "kill -INT $$\n", InstallOutcome::Cancelled, InstallCause::Dismissed, false},
      {"a refusal's words, then the root program", "echo 'sudo: 3 incorrect password attempts' >&2\n"
       "shift 3; exec \"$@\"\n", InstallOutcome::Failed, InstallCause::SourceProblem, true},
      {"root program ran, then a failure", "shift 3; \"$@\"; exit 1\n", InstallOutcome::Failed, InstallCause::Unknown,
       true},
      {"unanswered", "exec sleep 30\n", InstallOutcome::Cancelled, InstallCause::PromptTimedOut, false},
  };
  for (const auto& c : cases) {
    // Without pkexec, every row goes through sudo.
    standIns(false, c.then);
    detail::setTerminalForTesting(1);
    detail::setPromptTimeoutForTesting(1);
    allowSudoFallback(kPrompt);
    std::atomic<bool> authorized{false};
    const auto started = std::chrono::steady_clock::now();
    const auto result = installVerifiedPackage(package(), 4, kMd5, {"S"}, [&] { authorized = true; });
    EXPECT_EQ(result.outcome, c.outcome) << c.name << ": " << result.output;
    EXPECT_EQ(result.cause, c.cause) << c.name;
    EXPECT_EQ(authorized.load(), c.authorized) << c.name;
    // The unanswered row sleeps for 30 seconds, so waiting for it to end by itself would break
    // this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << c.name;
    if (c.outcome == InstallOutcome::Cancelled) {
      // A dismissal and a timeout share this text; only the cause tells them apart.
      EXPECT_EQ(result.output, "User canceled. (-128)") << c.name;
    }
  }
}

}  // namespace
