// macos_safe_process: installs a verified package with administrator authorization without
// trusting anything an unprivileged process could change in between. A fixed root shell
// program copies the package into a private staging directory, checks type, size, MD5 and
// signer of that copy and only then hands it to apt, the system's installer, as
// `apt-get install` of a local file does: dependencies from the system's configured sources,
// the package manager's lock waited for, nobody asked anything, nothing else removed.
//
// The elevation program (pkexec) keeps the front end's terminal for its password prompt; what
// it runs as root is /usr/bin/setsid, so the root program lives in a session of its own that
// neither Ctrl-C nor a closed terminal reaches. The listener's token travels on the root
// program's standard input, never in argv or the environment.
//
// Choosing the elevation program (not root):
//  - pkexec, when /usr/bin/pkexec is executable and a polkit agent can answer it: either a
//    desktop session's agent (DISPLAY or WAYLAND_DISPLAY is set) or pkexec's own text agent,
//    which needs a controlling terminal (/dev/tty opens).
//  - otherwise sudo (/usr/bin/sudo), but only once a terminal front end allowed it with
//    allowSudoFallback: sudo reads the password from the terminal, never from standard input,
//    so the token still travels there. Its messages are kept in the C locale so that a
//    dismissed prompt is recognised whatever the user's language.
//  - otherwise nothing: the outcome is AuthorizationUnavailable and nothing runs.
//
// installVerifiedPackage blocks the calling thread until the installation ends (minutes with
// a password prompt). onAuthorized runs at most once, on a private listener thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <functional>
#include <string>
#include <vector>

#include "install_cause.h"
#include "process_helper.h"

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
  AuthorizationUnavailable = 4,  // neither pkexec with an agent nor an allowed sudo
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
  kFirstSubject = 10,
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
// status or 128 + the signal that ended it.
bool runAndWait(const std::vector<std::string>& argv, const std::string& input, std::string& out,
                std::string& err, int& status,
                const std::function<void(const std::string& line)>& onOutputLine = {});

// The program that obtains the user's authorization when not root: "/usr/bin/pkexec". A test
// may name a stand-in, which is then used even as root (and has an agent, unless a test says
// otherwise); an empty path restores the default.
void setElevationProgramForTesting(const std::string& path);
// The same for "/usr/bin/sudo".
void setSudoProgramForTesting(const std::string& path);
// Whether a polkit agent can run: -1 checks for real, 0 none, 1 one.
void setAuthenticationAgentForTesting(int present);

enum class ElevationKind : std::uint8_t { Direct, Pkexec, Sudo, Unavailable };
struct Elevation {
  ElevationKind kind = ElevationKind::Unavailable;
  std::string program;     // empty for Direct and Unavailable
  std::string sudoPrompt;  // for Sudo: the -p argument
};
// The choice described at the top of this file, made afresh on each call.
Elevation chooseElevation();
// A desktop session's agent or a controlling terminal for pkexec's text agent.
bool authenticationAgentCanRun();
// `text` with every '%' doubled: sudo's -p would expand "%h", "%u" and the like.
std::string sudoPromptArgument(const std::string& text);
// Whether sudo's `status` and standard error mean the password prompt was refused or
// interrupted, rather than anything else going wrong (no terminal to ask on, not allowed).
bool isDismissedSudoPrompt(int status, const std::string& err);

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
