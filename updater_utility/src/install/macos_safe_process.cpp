#include "install/macos_safe_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <cerrno>
#include <thread>

#include "build_settings.h"
#include "fs/file_helper.h"
#include "log/logger.h"
#include "shell_programs.h"
#include "utils/string_helper.h"
#include "verify/deb_archive.h"

namespace macos_safe_process {
namespace {

std::atomic<int> g_lockWaitSeconds{kLockWaitSeconds};

// What one run of the elevation program and the root program came to, in typed values.
struct Execution {
  bool dismissed = false;
  bool timedOut = false;
  bool rootProgramStarted = false;
  int status = -1;
  std::string errorText;
  std::string replacedVersion;
};

bool isAcceptableSubject(const std::string& subject) {
  if (subject.empty()) return false;
  for (unsigned char c : subject) {
    if (c < 0x20 || c == 0x7f) return false;  // NUL included
  }
  return true;
}

// What is known of the prompt before it is shown; its deadline and the result's reading ask.
struct Prompt {
  bool asks = false;        // pkexec or sudo asks for a password
  bool startKnown = false;  // the listener is up: its token alone proves the root program started
};

bool asksForPassword(const detail::Elevation& elevation) {
  return elevation.kind == detail::ElevationKind::Pkexec || elevation.kind == detail::ElevationKind::Sudo;
}

// The elevation program and its own options, before whatever it is to run as root.
std::vector<std::string> elevationProgramArgv(const detail::Elevation& elevation) {
  switch (elevation.kind) {
    case detail::ElevationKind::Pkexec: return {elevation.program};
    case detail::ElevationKind::Sudo:
      // sudo asks on the terminal, not on standard input (no -S), so the token stays ours.
      return {"/usr/bin/env", "LC_ALL=C", elevation.program, "-p", elevation.sudoPrompt, "--"};
    case detail::ElevationKind::Direct:
    case detail::ElevationKind::Unavailable: break;
  }
  return {};
}

// The whole command: the elevation program, the root helper or the root program in a session
// of its own, the listener's port, then the plan's arguments from the package on.
std::vector<std::string> elevationArgv(const CommandPlan& plan, const detail::Elevation& elevation,
                                       std::uint16_t port) {
  std::vector<std::string> argv = elevationProgramArgv(elevation);
  if (elevation.kind == detail::ElevationKind::Pkexec && elevation.helper) {
    // The helper is Lumora's installed root program; the prompt is its polkit action's.
    argv.push_back(kRootHelper);
  } else {
    if (elevation.kind == detail::ElevationKind::Pkexec) {
      VLOG_INFO("polkit action %s is not installed: pkexec asks to run %s", kPolkitActionId, kSessionProgram);
    }
    // A session of its own for the root program, begun only after the prompt: pkexec's text
    // agent needs the terminal, which a new session would lose. --wait keeps the status ours
    // should setsid ever have to fork.
    argv.insert(argv.end(), {kSessionProgram, "--wait"});
    argv.push_back(plan.executable);
    argv.insert(argv.end(), plan.arguments.begin(), plan.arguments.begin() + kPackagePath);
  }
  argv.push_back(std::to_string(port));
  argv.insert(argv.end(), plan.arguments.begin() + kPackagePath, plan.arguments.end());
  return argv;
}

// What a prompt needs around it while it lasts. end() stops the text agent, then puts the
// terminal's mode back; destruction does the same, in the same order.
class PromptSurroundings {
 public:
  PromptSurroundings(const detail::Elevation& elevation, bool asks) {
    // Put back after the prompt however it ended: an interrupted one leaves echo off.
    if (asks) terminalMode_ = std::make_unique<detail::TerminalMode>();
    if (elevation.kind == detail::ElevationKind::Pkexec && elevation.textAgent) {
      textAgent_ = std::make_unique<detail::TextAgent>();
      if (!textAgent_->active()) VLOG_WARN("polkit's text agent did not start; pkexec asks with its own");
    }
  }
  void end() {
    textAgent_.reset();
    terminalMode_.reset();
  }

 private:
  // In this order: members are destroyed last to first.
  std::unique_ptr<detail::TerminalMode> terminalMode_;
  std::unique_ptr<detail::TextAgent> textAgent_;
};

// process_helper's stopWanted for the run: a prompt nobody answers ends, and `timedOut` says
// so; the install itself, once authorized, has bounds of its own. A prompt is bounded only
// where the listener can tell that it was answered. The bound counts from this call.
std::function<bool()> promptDeadline(const Prompt& prompt, const std::atomic<bool>& rootProgramStarted,
                                     std::atomic<bool>& timedOut) {
  const bool bounded = prompt.asks && prompt.startKnown;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(detail::promptTimeoutSeconds());
  return [bounded, deadline, &rootProgramStarted, &timedOut] {
    if (!bounded || rootProgramStarted.load()) return false;
    if (std::chrono::steady_clock::now() < deadline) return false;
    timedOut.store(true);
    return true;
  };
}

// The root program's status lines as activities, the replaced version kept on the way.
std::function<void(const std::string&)> activityReader(Execution& execution, const ActivityCallback& onActivity) {
  return [&execution, &onActivity](const std::string& line) {
    InstallActivity activity;
    if (!detail::parseActivityLine(line, activity)) return;
    if (activity.kind == InstallActivity::Kind::Replaces) execution.replacedVersion = activity.text;
    if (onActivity) onActivity(activity);
  };
}

// Whatever pkexec, its agent or sudo made of the prompt (a wrong password, Ctrl-C, end of
// input, a closed dialog), it ended before the root program began. The root program's own
// verdicts (64 to 79) never count: its notice is best effort.
bool isDismissal(const Prompt& prompt, const Execution& execution) {
  const bool rootVerdict = installCauseFromRootStatus(execution.status) != InstallCause::Unknown;
  return prompt.asks && execution.status != 0 && !rootVerdict &&
         (prompt.startKnown ? !execution.rootProgramStarted : execution.status == 126);
}

// A failure as the original interface put it: the last of standard error and the status.
std::string failureOutput(const Execution& execution) {
  std::string err = execution.errorText;
  while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
  return (err.empty() ? std::string("Installation failed") : err) + " (" + std::to_string(execution.status) + ")";
}

// Reads the end of an elevation program that ran: success, a dismissed (or timed-out) prompt
// or a failure, as the execution's typed values and as the original interface's output and
// exit code.
void readResult(const Prompt& prompt, bool promptTimedOut, const std::string& out, Execution& execution,
                std::string& output, int& exitCode) {
  execution.dismissed = isDismissal(prompt, execution);
  execution.timedOut = execution.dismissed && promptTimedOut;
  if (execution.status == 0) {
    output = out;
    exitCode = 0;
  } else if (execution.dismissed) {
    output = "User canceled. (-128)";
    exitCode = 1;
  } else {
    output = failureOutput(execution);
    exitCode = 1;
  }
}

bool executeInApplication(const CommandPlan& plan, const detail::Elevation& elevation, std::string& output,
                          int& exitCode, const std::function<void()>& onAuthorized, const ActivityCallback& onActivity,
                          Execution& execution) {
  output.clear();
  exitCode = -1;
  if (plan.arguments.size() <= kFirstSubject) {
    output = "Invalid installer command plan";
    return false;
  }
  // Always listening: only a listener that heard the token proves the root program started,
  // and that alone tells a refused prompt from a failed install.
  detail::AuthorizationListener listener;
  std::atomic<bool> rootProgramStarted{false};
  const Prompt prompt{asksForPassword(elevation), listener.active()};
  const std::vector<std::string> argv = elevationArgv(plan, elevation, listener.port());

  listener.start([&rootProgramStarted, &onAuthorized] {
    rootProgramStarted.store(true);
    if (onAuthorized) onAuthorized();
  });
  PromptSurroundings surroundings(elevation, prompt.asks);
  std::atomic<bool> timedOut{false};
  const auto stopWanted = promptDeadline(prompt, rootProgramStarted, timedOut);
  std::string out, err;
  int status = -1;
  const bool ran = detail::runAndWait(argv, listener.token() + "\n", out, err, status,
                                      activityReader(execution, onActivity), stopWanted);
  listener.stop();
  surroundings.end();
  execution.status = status;
  execution.errorText = std::move(err);
  execution.rootProgramStarted = rootProgramStarted.load();
  if (!ran) {
    output = "Cannot start " + argv.front();
    return false;
  }
  readResult(prompt, timedOut.load(), out, execution, output, exitCode);
  return true;
}

// Where the root program splits its copy into the signed part and the signature: the split
// the unprivileged check works with. The root program judges the two parts itself, so a file
// that changed since only fails its check. Not a regular file that reads as a package: one
// piece, which fails it. Opened as the root program opens it: no link, no wait on a FIFO.
unsigned long long signedLength(const std::string& packagePath, unsigned long long expectedSize) {
  const int fd = file_helper::openPackageFile(packagePath, file_helper::PackageFileAccess::Read);
  if (fd < 0) return expectedSize;
  struct stat status {};
  deb_archive::Archive archive;
  std::string error;
  const bool read = fstat(fd, &status) == 0 &&
                    deb_archive::readDescriptor(fd, static_cast<std::uint64_t>(status.st_size), archive, error) ==
                        deb_archive::Problem::None;
  ::close(fd);
  return read ? std::min<unsigned long long>(archive.signedLength(), expectedSize) : expectedSize;
}

}  // namespace

bool buildVerifiedInstallCommand(const std::string& packagePath, unsigned long long expectedSize,
                                 const std::string& expectedMd5, const std::vector<std::string>& allowedSubjects,
                                 CommandPlan& plan) {
  plan = CommandPlan{};
  if (packagePath.empty() || packagePath[0] != '/') return false;
  if (expectedSize == 0 || packagePath.find('\0') != std::string::npos) return false;
  if (!string_helper::isHexDigest(expectedMd5, 32)) return false;
  if (allowedSubjects.empty()) return false;
  for (const auto& subject : allowedSubjects) {
    if (!isAcceptableSubject(subject)) return false;
  }
  std::string installRoot = build_settings::get(build_settings::Setting::InstallRoot);
  if (installRoot.empty() || installRoot[0] != '/') return false;

  plan.executable = "/bin/sh";
  plan.arguments = {"-c",
                    shell_programs::kPrivilegedInstall,
                    "--",
                    packagePath,
                    std::to_string(expectedSize),
                    expectedMd5,
                    std::to_string(expectedSize / 512 + 2),
                    installRoot,
                    std::to_string(g_lockWaitSeconds.load()),
                    build_settings::get(build_settings::Setting::PackageCaBundle),
                    std::to_string(signedLength(packagePath, expectedSize))};
  plan.arguments.insert(plan.arguments.end(), allowedSubjects.begin(), allowedSubjects.end());
  return true;
}

InstallResult installVerifiedPackage(const std::string& packagePath, unsigned long long expectedSize,
                                     const std::string& expectedMd5, const std::vector<std::string>& allowedSubjects,
                                     const std::function<void()>& onAuthorized, const ActivityCallback& onActivity) {
  InstallResult result;
  CommandPlan plan;
  if (!buildVerifiedInstallCommand(packagePath, expectedSize, expectedMd5, allowedSubjects, plan)) {
    result.outcome = InstallOutcome::InvalidRequest;
    return result;
  }
  const detail::Elevation elevation = detail::chooseElevation();
  if (elevation.kind == detail::ElevationKind::Unavailable) {
    result.cause = elevation.cause;
    if (elevation.cause == InstallCause::NotAllowed) {
      result.output = "polkit does not allow this user to install";
    } else {
      result.outcome = InstallOutcome::AuthorizationUnavailable;
      result.output = "No way to ask for authorization: no polkit agent, and no terminal for sudo";
    }
    return result;
  }
  Execution execution;
  result.executed =
      executeInApplication(plan, elevation, result.output, result.exitCode, onAuthorized, onActivity, execution);
  result.errorText = std::move(execution.errorText);
  result.replacedVersion = std::move(execution.replacedVersion);
  if (!result.executed) {
    result.outcome = InstallOutcome::Failed;
    result.cause = InstallCause::ElevationFailed;
  } else if (execution.dismissed && elevation.kind == detail::ElevationKind::Sudo && !execution.timedOut &&
             !detail::isAdministrator()) {
    // sudo refuses a user outside the sudoers only after the password; asking again cannot help.
    result.outcome = InstallOutcome::Failed;
    result.cause = InstallCause::NotAllowed;
  } else if (execution.dismissed) {
    result.outcome = InstallOutcome::Cancelled;
    result.cause = execution.timedOut ? InstallCause::PromptTimedOut : InstallCause::Dismissed;
  } else if (result.exitCode == 0) {
    result.outcome = InstallOutcome::Installed;
    result.rootStatus = 0;
  } else {
    result.outcome = InstallOutcome::Failed;
    // 64 to 79 are the root program's own; the elevation programs never end with them. Any
    // other status is the root program's only once it is known to have started.
    const InstallCause cause = installCauseFromRootStatus(execution.status);
    if (cause != InstallCause::Unknown) {
      result.rootStatus = execution.status;
      result.cause = cause;
    } else {
      result.cause = execution.rootProgramStarted ? InstallCause::Unknown : InstallCause::ElevationFailed;
    }
  }
  return result;
}

namespace detail {

void setLockWaitForTesting(int seconds) { g_lockWaitSeconds.store(seconds > 0 ? seconds : kLockWaitSeconds); }

bool parseActivityLine(const std::string& line, InstallActivity& activity) {
  static const std::string kPrefix = "lumora-status\t";
  if (line.rfind(kPrefix, 0) != 0) return false;
  const auto tab = line.find('\t', kPrefix.size());
  if (tab == std::string::npos) return false;
  const std::string word = line.substr(kPrefix.size(), tab - kPrefix.size());
  std::string text;
  // Names and versions come from packages: nothing in them may move a terminal's cursor.
  for (unsigned char c : line.substr(tab + 1)) text += (c < 0x20 || c == 0x7f) ? ' ' : static_cast<char>(c);
  using Kind = InstallActivity::Kind;
  if (word == "lock-wait") {
    activity.kind = Kind::WaitingForLock;
  } else if (word == "lock-free") {
    activity.kind = Kind::LockFree;
  } else if (word == "replaces") {
    activity.kind = Kind::Replaces;
  } else if (word == "extra") {
    activity.kind = Kind::Extra;
  } else if (word == "action") {
    activity.kind = Kind::Action;
  } else {
    return false;
  }
  activity.text = std::move(text);
  return true;
}

std::string readAuthorizationMessage(int connection) {
  timeval timeout{0, 100 * 1000};
  setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  std::string text;
  char buffer[64];
  while (text.find('\n') == std::string::npos && text.size() <= 127) {
    const ssize_t got = recv(connection, buffer, sizeof(buffer), 0);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

AuthorizationListener::AuthorizationListener() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd_, 2) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 || ntohs(address.sin_port) == 0) {
    closeSocket();
    return;
  }
  port_ = ntohs(address.sin_port);
  token_ = string_helper::generateUUID();
}

AuthorizationListener::~AuthorizationListener() {
  stop();
  closeSocket();
}

bool AuthorizationListener::active() const { return fd_ >= 0 && port_ != 0 && !token_.empty(); }
std::uint16_t AuthorizationListener::port() const { return active() ? port_ : 0; }
std::string AuthorizationListener::token() const { return active() ? token_ : std::string(); }

void AuthorizationListener::start(const std::function<void()>& onAuthorized) {
  if (!active() || thread_.joinable()) return;
  try {
    thread_ = std::thread([this, onAuthorized] { run(onAuthorized); });
  } catch (...) {
    closeSocket();
  }
}

void AuthorizationListener::stop() {
  stop_.exchange(true);
  if (thread_.joinable()) thread_.join();
}

void AuthorizationListener::run(const std::function<void()>& onAuthorized) {
  for (;;) {
    // Once told to stop, one last look: a root program that ended at once after its notice
    // left the connection waiting, and it alone says that the program started.
    const bool stopping = stop_.load();
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd_, &readable);
    timeval wait{0, stopping ? 0 : 50 * 1000};
    const int ready = select(fd_ + 1, &readable, nullptr, nullptr, &wait);
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) {
      if (stopping) return;
      continue;
    }
    const int connection = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    const std::string message = readAuthorizationMessage(connection);
    close(connection);
    if (message == token_) {
      try {
        if (onAuthorized) onAuthorized();
      } catch (...) {
      }
      return;
    }
    if (stopping) return;
  }
}

void AuthorizationListener::closeSocket() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

InstallOutcome classifyInstallResult(bool executed, int exitCode, const std::string& output) {
  if (executed && exitCode == 0) return InstallOutcome::Installed;
  if (exitCode != 1) return InstallOutcome::Failed;
  if (output.find("(-128)") != std::string::npos || output.find("User canceled") != std::string::npos) {
    return InstallOutcome::Cancelled;
  }
  return InstallOutcome::Failed;
}

}  // namespace detail
}  // namespace macos_safe_process
