// macos_safe_process: installs a verified package with administrator authorization without
// trusting anything an unprivileged process could change in between. A fixed root shell
// program copies the package into a private staging directory, checks type, size, MD5 and
// signer of that copy and only then hands it to apt, the system's installer, as
// `apt-get install` of a local file does: dependencies from the system's configured sources,
// the package manager's lock waited for, nobody asked anything, nothing else removed.
//
// The elevation program keeps the front end's terminal for its password prompt; the root
// program runs in a session of its own (setsid) that neither Ctrl-C nor a closed terminal
// reaches. The listener's token travels on the root program's standard input, never in argv
// or the environment.
//
// With pkexec, where Lumora's polkit action is installed (kPolkitPolicyFile, with the root
// helper kRootHelper it names), pkexec runs that helper and the prompt says "Authentication is
// required to install Lumora"; otherwise (a build run from its tree) it runs /usr/bin/setsid
// with the root program's text, and the log says so.
//
// Choosing the way to ask (not root), afresh on each call:
//  - pkexec, when it is installed, polkit's authority answers (pkcheck), and an agent can ask:
//    a desktop session's agent (a graphical display in a login session), or, for a terminal
//    front end with a terminal, polkit's text agent (pkttyagent), started here for this
//    process because pkexec's own text agent fails outside a login session;
//  - otherwise sudo on the terminal, for a terminal front end (allowSudoFallback) that has one;
//  - otherwise nothing: AuthorizationUnavailable with the cause NoWayToAsk, or NotAllowed when
//    polkit refused without asking. The window thus never waits on a prompt in a terminal.
//
// Every way of refusing the prompt is a dismissal (Cancelled): the elevation program failed and
// the root program never sent its notice. For sudo, a user in no administrators' group gets
// NotAllowed instead, as no password can help. A prompt unanswered for kPromptTimeoutSeconds
// is ended as a dismissal with the cause PromptTimedOut. The terminal's mode is restored after
// the prompt however it ended.
//
// installVerifiedPackage blocks the calling thread until the installation ends (minutes with
// a password prompt). onAuthorized runs at most once, on a private listener thread.
#pragma once

#include <termios.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <functional>
#include <string>
#include <vector>

#include "install/install_cause.h"
#include "install/process_helper.h"

namespace macos_safe_process {

// The program to run and its arguments, the listener's port excepted (added per run; the
// token goes on standard input).
struct CommandPlan {
  std::string executable;
  std::vector<std::string> arguments;
};

enum class InstallOutcome : std::uint8_t {
  Installed = 0,
  Cancelled = 1,
  InvalidRequest = 2,
  Failed = 3,
  AuthorizationUnavailable = 4,  // nothing here can ask for the password (see the cause)
};

struct InstallResult {
  InstallOutcome outcome = InstallOutcome::Failed;
  bool executed = false;
  int exitCode = -1;
  std::string output;
  // Why it was not installed, as a value; None when it was.
  InstallCause cause = InstallCause::None;
  // The root program's exit status once it ran (0, or 64 to 79); -1 when it never started or
  // ended in a way that says nothing of its own.
  int rootStatus = -1;
  // The version of the package that the install replaced or was to replace; empty for none.
  std::string replacedVersion;
  // What the root program wrote on standard error: its verdict line and everything the
  // package manager and the package's scripts printed. For the log and a failure's last lines.
  std::string errorText;
};

// What the root program reports while it works, on the thread that called
// installVerifiedPackage.
struct InstallActivity {
  enum class Kind : std::uint8_t {
    WaitingForLock,  // another program holds the package manager's lock; text: the most seconds waited
    LockFree,        // the wait is over
    Replaces,        // text: the installed version this install replaces
    Extra,           // text: "name version" of a package apt adds for it
    Action,          // text: what the package manager is doing ("Unpacking lumora (amd64)")
  };
  Kind kind = Kind::Action;
  std::string text;
};
using ActivityCallback = std::function<void(const InstallActivity&)>;

// The longest wait for the package manager's lock.
inline constexpr int kLockWaitSeconds = 300;

// Run between the elevation program and CommandPlan::executable: it gives the root program a
// session of its own.
inline constexpr const char kSessionProgram[] = "/usr/bin/setsid";

// Lumora's polkit action, the file that declares it and the root helper it names. The helper
// runs the installed copy of the root program with the arguments after the plan's "--".
inline constexpr const char kPolkitActionId[] = "io.lumora.downloader.install";
inline constexpr const char kPolkitPolicyFile[] = "/usr/share/polkit-1/actions/io.lumora.downloader.install.policy";
inline constexpr const char kRootHelper[] = "/usr/libexec/lumora/lumora-install-helper";

// The longest wait for an answer at the password prompt.
inline constexpr int kPromptTimeoutSeconds = 300;

// Positions in CommandPlan::arguments.
enum PlanIndex : std::size_t {
  kShellOption = 0,  // "-c"
  kPayload = 1,      // the root shell program
  kScriptName = 2,   // "--", the program's $0
  kPackagePath = 3,
  kExpectedSize = 4,
  kExpectedMd5 = 5,
  kCopyLimitBlocks = 6,
  kInstallRoot = 7,
  kLockWait = 8,
  kAnchors = 9,
  kSignedLength = 10,  // where the signature member begins, as the unprivileged check read it
  kFirstSubject = 11,
};

// Lets sudo stand in where pkexec is missing or no agent can answer it; `prompt` is what
// sudo shows, as literal text (escaped here for sudo).
// An empty prompt withdraws the permission. For a terminal front end only: the window has no
// terminal to type a password on.
void allowSudoFallback(const std::string& prompt);

bool buildVerifiedInstallCommand(const std::string& packagePath, unsigned long long expectedSize,
                                 const std::string& expectedMd5, const std::vector<std::string>& allowedSubjects,
                                 CommandPlan& plan);

// `onActivity`, when set, hears the root program's status lines as they come (on the calling
// thread). A dismissed prompt is Cancelled only by the elevation program's own result; text the
// root program or a maintainer script prints never makes a failure look like one.
InstallResult installVerifiedPackage(const std::string& packagePath, unsigned long long expectedSize,
                                     const std::string& expectedMd5, const std::vector<std::string>& allowedSubjects,
                                     const std::function<void()>& onAuthorized,
                                     const ActivityCallback& onActivity = {});

namespace detail {

// The classification by text of the installer's original interface, kept for its callers;
// installVerifiedPackage decides a dismissal from typed values instead.
InstallOutcome classifyInstallResult(bool executed, int exitCode, const std::string& output);

// One of the root program's standard output lines as an activity; false for any other line.
bool parseActivityLine(const std::string& line, InstallActivity& activity);

// The lock wait passed to the root program; tests shorten it. 0 restores kLockWaitSeconds.
void setLockWaitForTesting(int seconds);

// The most a child's standard input may carry.
inline constexpr std::size_t kMaxChildInput = process_helper::kMaxInput;

// Runs `argv` through process_helper::run with `input` on its standard input and standard
// output and standard error collected apart; the child keeps the caller's process group and
// terminal (a password prompt needs them). Blocking; thread-safe. False when it could not be
// started (or `input` is larger than kMaxChildInput); `status` is then -1, otherwise the exit
// status or 128 + the signal that ended it. `stopWanted`: as process_helper::Options.
bool runAndWait(const std::vector<std::string>& argv, const std::string& input, std::string& out,
                std::string& err, int& status,
                const std::function<void(const std::string& line)>& onOutputLine = {},
                const std::function<bool()>& stopWanted = {});

// The program that obtains the user's authorization when not root: "/usr/bin/pkexec". A test
// may name a stand-in, which is then used even as root (and has an agent, unless a test says
// otherwise); an empty path restores the default.
void setElevationProgramForTesting(const std::string& path);
// The same for "/usr/bin/sudo".
void setSudoProgramForTesting(const std::string& path);
// Whether a desktop session's polkit agent answers: -1 checks for real, 0 none, 1 one.
void setAuthenticationAgentForTesting(int present);

enum class ElevationKind : std::uint8_t { Direct, Pkexec, Sudo, Unavailable };
struct Elevation {
  ElevationKind kind = ElevationKind::Unavailable;
  std::string program;     // empty for Direct and Unavailable
  std::string sudoPrompt;  // for Sudo: the -p argument
  bool textAgent = false;  // for Pkexec: run polkit's text agent for this process
  bool helper = false;     // for Pkexec: run kRootHelper under Lumora's polkit action
  // For Unavailable: NoWayToAsk or NotAllowed.
  InstallCause cause = InstallCause::NoWayToAsk;
};

// What polkit's authority said of the action, asked without a prompt.
enum class PolkitAnswer : std::uint8_t { Unreachable, Authorized, NeedsPassword, Refused };

// What the choice of elevation depends on, found by chooseElevation.
struct ElevationFacts {
  bool pkexec = false;           // the elevation program is installed
  PolkitAnswer polkit = PolkitAnswer::Unreachable;
  bool sessionAgent = false;     // a desktop session whose polkit agent can ask
  bool textAgent = false;        // pkttyagent is installed
  bool terminal = false;         // a controlling terminal opens
  bool terminalFrontEnd = false; // allowSudoFallback was given a prompt
  bool sudo = false;             // sudo is installed
  bool helper = false;           // Lumora's polkit action and its root helper are installed
};
// The choice described at the top of this file, from the facts alone.
Elevation decideElevation(const ElevationFacts& facts, const std::string& sudoPrompt);
// The choice for this process now (Direct as root without stand-ins).
Elevation chooseElevation();
// Whether a controlling terminal opens: -1 checks for real, 0 none, 1 one.
void setTerminalForTesting(int present);
// The bound of an unanswered prompt; 0 restores kPromptTimeoutSeconds.
void setPromptTimeoutForTesting(int seconds);
int promptTimeoutSeconds();
// `text` with every '%' doubled: sudo's -p would expand "%h", "%u" and the like.
std::string sudoPromptArgument(const std::string& text);
// Whether this user belongs to a group that administers the machine (sudo, admin, wheel) or is
// root: a sudo that failed before the root program started was then refused, not forbidden.
bool isAdministrator();

// A terminal's mode, kept before a password prompt and put back after it, however the prompt
// ended (an interrupted prompt leaves echo off). Does nothing without a controlling terminal.
class TerminalMode {
 public:
  TerminalMode();
  ~TerminalMode();
  TerminalMode(const TerminalMode&) = delete;
  TerminalMode& operator=(const TerminalMode&) = delete;

 private:
  int fd_ = -1;
  termios mode_{};
};

// polkit's text agent registered for this process while it lives, so that pkexec asks on the
// terminal. Inactive when it could not start or register within a few seconds.
class TextAgent {
 public:
  TextAgent();
  ~TextAgent();
  TextAgent(const TextAgent&) = delete;
  TextAgent& operator=(const TextAgent&) = delete;
  bool active() const { return pid_ > 0; }

 private:
  int pid_ = -1;
};

// Reads one notice from a connected socket: up to a line feed, the peer's close, a 100 ms
// silence or more than 127 bytes; trailing CR/LF removed.
std::string readAuthorizationMessage(int connection);

// One installation's loopback listener: the root program sends the token once the user has
// authorized; only that exact token counts. Inactive (port 0, empty token) when the socket
// could not be set up.
class AuthorizationListener {
 public:
  AuthorizationListener();
  ~AuthorizationListener();
  AuthorizationListener(const AuthorizationListener&) = delete;
  AuthorizationListener& operator=(const AuthorizationListener&) = delete;

  bool active() const;
  std::uint16_t port() const;
  std::string token() const;
  // Starts the thread that waits for the token and then calls onAuthorized once.
  void start(const std::function<void()>& onAuthorized);
  // Stops and joins the thread.
  void stop();

 private:
  void run(const std::function<void()>& onAuthorized);
  void closeSocket();

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string token_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace detail
}  // namespace macos_safe_process
