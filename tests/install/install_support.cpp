#include "install_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "install/process_helper.h"
#include "pkgsign.h"
#include "support/temp_dir.h"
#include "verify/md5.h"

namespace install_test {
namespace {

using test_support::readFile;
using test_support::writeFile;

std::vector<pid_t> allPids() {
  std::vector<pid_t> pids;
  DIR* proc = opendir("/proc");
  if (!proc) return pids;
  while (const dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Only names that are numbers through to the end count: "self" parses as 0 and is dropped,
    // "412" is kept.
    if (pid > 0 && *end == '\0') pids.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return pids;
}

}  // namespace

std::string readProcFile(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t got; (got = read(fd, buffer, sizeof(buffer))) > 0;) text.append(buffer, static_cast<std::size_t>(got));
  close(fd);
  return text;
}

// The command name may itself hold spaces and parentheses, so it is cut from the first '(' to the
// last ')'. In "42 (a) b) S 1 42 42 0 -1 64" the name is "a) b", and the fields start two
// characters after the last ')', at "S".
bool readProcess(pid_t pid, Process& process) {
  const std::string stat = readProcFile("/proc/" + std::to_string(pid) + "/stat");
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  // What a process that ended during the read left is cut short or empty: not a process.
  if (open == std::string::npos || close == std::string::npos || close < open || close + 2 > stat.size()) {
    return false;
  }
  process.pid = pid;
  process.comm = stat.substr(open + 1, close - open - 1);
  std::istringstream rest(stat.substr(close + 2));
  long parent = 0, group = 0, session = 0, foreground = 0;
  // The order is that of /proc/PID/stat from the state on. Parent, group and foreground group are
  // read only to get past them; the foreground group is -1 without a terminal, so it needs a
  // signed type.
  rest >> process.state >> parent >> group >> session >> process.terminal >> foreground >> process.flags;
  process.session = static_cast<pid_t>(session);
  // A line that breaks off before the flags gives false, but `process` has been partly overwritten
  // by then; callers use it only on true.
  return static_cast<bool>(rest);
}

bool readSignals(pid_t pid, Signals& signals) {
  Process process;
  if (!readProcess(pid, process) || process.state == 'Z' || process.state == 'X') return false;
  constexpr unsigned long kExiting = 0x4;  // PF_EXITING: the kernel ends the process
  signals.exiting = (process.flags & kExiting) != 0;
  // Both must start at zero, as the pending mask is gathered from two lines, the thread's own and
  // the thread group's, with |=.
  signals.pending = signals.blocked = 0;
  std::istringstream lines(readProcFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = line.substr(0, colon);
    // The masks are hexadecimal without a prefix: 0000000000004000 has bit 14 set, which is signal
    // 15, SIGTERM. Other lines are parsed too, but their value is dropped by the name tests below.
    const std::uint64_t mask = std::strtoull(line.c_str() + colon + 1, nullptr, 16);
    if (name == "SigPnd" || name == "ShdPnd") signals.pending |= mask;
    if (name == "SigBlk") signals.blocked = mask;
  }
  return true;
}

// The condition is tested before the clock, so even a bound of 0 tries it once. The bound cannot
// interrupt `done` itself: a slow condition makes the wait longer.
bool waitUntil(const std::function<bool()>& done, milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

PackageRecipe recipe(const std::string& name, std::size_t payloadBytes, bool gated) {
  PackageRecipe made;
  made.name = name;
  made.payloadBytes = payloadBytes;
  made.gated = gated;
  return made;
}

Package makeSignedPackage(const fs::path& dir, const PackageRecipe& recipe) {
  Package package;
  package.name = recipe.name;
  package.version = recipe.version;
  package.preinstStarted = dir / (recipe.name + ".preinst-started");
  package.gate = dir / (recipe.name + ".gate");
  // Copies just the base part of the recipe, so the gate script added below does not change the
  // caller's recipe.
  test_support::DebRecipe deb = recipe;
  if (recipe.gated) {
    // The marker appears whole, holding the pid of the dpkg that runs the script.
    const std::string started = package.preinstStarted.string();
    // 400 rounds of 0.05 s make the 20 s limit; after it the script goes on even if the gate never
    // appeared. The recipe's own preinst text comes last and so runs after the wait. The paths
    // stand in single quotes, so the folder's name must not contain one.
    deb.preinst = "printf '%s\\n' \"$PPID\" > '" + started + ".part' && /bin/mv -f '" + started + ".part' '" +
                  started + "'\ni=0\nwhile [ ! -e '" + package.gate.string() +
                  "' ] && [ \"$i\" -lt 400 ]; do /bin/sleep 0.05; i=$((i + 1)); done\n" + deb.preinst;
  }
  const std::string unsigned_ = test_support::buildDeb(dir, deb);
  package.path = (dir / (recipe.name + "_" + recipe.version + ".deb")).string();
  std::string error;
  pkgsign::SignRequest request;
  request.certPath = std::string(LUMORA_PKI_DIR) + "/signer.pem";
  request.keyPath = std::string(LUMORA_PKI_DIR) + "/signer.key";
  request.input = unsigned_;
  request.output = package.path;
  // A failed signing is recorded without leaving the function, because gtest's ASSERT macros
  // cannot return a value. Size and MD5 are taken afterwards, from the signed file, since signing
  // changes both.
  EXPECT_TRUE(pkgsign::sign(request, error)) << error;
  fs::remove(unsigned_);
  std::error_code ec;
  package.size = fs::file_size(package.path, ec);
  std::ifstream in(package.path, std::ios::binary);
  package.md5 = MD5(in).toHex();
  return package;
}

// Opens nothing, so the path need not exist and the size and MD5 may be false. The name is the
// file name without its last extension: "/tmp/a_1.deb" gives "a_1".
Package claimedPackage(const std::string& path, unsigned long long size, const std::string& md5) {
  Package package;
  package.name = fs::path(path).stem().string();
  package.path = path;
  package.size = size;
  package.md5 = md5;
  return package;
}

std::string dpkgStatus(const std::string& name) {
  std::string output;
  int status = -1;
  // The exit status is not looked at: the presence of a "Status: " line, whose prefix is 8
  // characters, decides the result.
  process_helper::ExecuteProcessWithOutput("/usr/bin/dpkg", {"-s", name}, output, status);
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Status: ", 0) == 0) return line.substr(8);
  }
  return {};
}

std::vector<Process> processes() {
  std::vector<Process> living;
  for (const pid_t pid : allPids()) {
    Process process;
    if (readProcess(pid, process) && process.state != 'Z' && process.state != 'X') living.push_back(process);
  }
  return living;
}

// Zombies are already left out by processes(), so a session counts as ended even while its dead
// members wait to be reaped.
std::vector<Process> sessionMembers(pid_t session) {
  std::vector<Process> members;
  for (const auto& process : processes()) {
    if (process.session == session) members.push_back(process);
  }
  return members;
}

bool waitForSessionEnd(pid_t session, milliseconds bound) {
  return waitUntil([&] { return sessionMembers(session).empty(); }, bound);
}

void killSession(pid_t session) {
  // Its shell may start another process between two passes; a few passes catch that one too.
  for (int pass = 0; pass < 500; ++pass) {
    // The members are listed anew in each pass. With 500 passes and 5 ms between them, it gives up
    // after 2.5 s plus the time the scans take.
    const auto members = sessionMembers(session);
    if (members.empty()) return;
    for (const auto& member : members) kill(member.pid, SIGKILL);
    std::this_thread::sleep_for(milliseconds(5));
  }
  ADD_FAILURE() << "session " << session << " outlived SIGKILL";
}

std::string folderOfDescriptor(pid_t pid, int fd) {
  std::error_code ec;
  const fs::path target =
      fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
  // A pipe or socket reads as "pipe:[123]" or "socket:[123]", which is no absolute path and gives
  // an empty result.
  if (ec || !target.is_absolute()) return {};
  return target.parent_path().string();
}

std::string stagingFolderOf(pid_t pid) {
  const std::string folder = folderOfDescriptor(pid, 9);
  return folder.rfind("/root/LumoraInstaller.", 0) == 0 ? folder : std::string();
}

std::set<fs::path> stagingFolders() {
  std::set<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/root", ec)) {
    if (entry.path().filename().string().rfind("LumoraInstaller.", 0) == 0) found.insert(entry.path());
  }
  return found;
}

// The status is taken without following links, so a symbolic link to a folder is never stale.
bool isStaleStagingFolder(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return false;
  const int lock = open((folder / "lock").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // Without a lock file that opens, only an empty folder is stale. Otherwise the non-blocking
  // flock succeeds just when nobody holds the lock; closing the descriptor then gives it up at
  // once.
  const bool free = lock < 0 ? fs::is_empty(folder, ec) && !ec : flock(lock, LOCK_EX | LOCK_NB) == 0;
  if (lock >= 0) close(lock);
  return free;
}

std::set<fs::path> stagingFoldersLeftBehind(const std::set<fs::path>& before) {
  std::set<fs::path> left;
  // A run that just made its folder locks it a moment later; one that ends removes it.
  waitUntil(
      [&] {
        // Each pass starts over, so a folder that was removed or locked since the last pass drops
        // out, and at the bound the set holds only the last pass's findings.
        left.clear();
        for (const auto& folder : stagingFolders()) {
          if (!before.count(folder) && isStaleStagingFolder(folder)) left.insert(folder);
        }
        return left.empty();
      },
      milliseconds(5000));
  return left;
}

ElevationStandIn::ElevationStandIn(const fs::path& dir) : dir_(dir), script_(dir / "pkexec-stand-in") {
  const std::string d = dir_.string();
  // The pid file is written last, so whoever sees it can also read the token and the terminal
  // answer. The script has used up its standard input by then, so the here-document supplies the
  // token again, and exec keeps the recorded pid valid.
  writeFile(script_, "#!/bin/sh\n"
                     "IFS= read -r token || :\n"
                     "printf '%s\\n' \"$token\" > '" + d + "/token.part' && mv -f '" + d + "/token.part' '" + d +
                     "/token'\n"
                     "if (: </dev/tty) 2>/dev/null; then echo yes; else echo no; fi > '" + d + "/tty'\n"
                     "printf '%s\\n' \"$$\" > '" + d + "/pid.part' && mv -f '" + d + "/pid.part' '" + d + "/pid'\n"
                     "exec /usr/bin/setpriv --pdeathsig TERM -- \"$@\" <<LUMORA_TOKEN\n"
                     "$token\n"
                     "LUMORA_TOKEN\n");
  fs::permissions(script_, fs::perms(0755));
  macos_safe_process::detail::setElevationProgramForTesting(script_.string());
}

ElevationStandIn::~ElevationStandIn() { macos_safe_process::detail::setElevationProgramForTesting(""); }

pid_t ElevationStandIn::waitForRootProgram(milliseconds bound) const {
  // The recorded pid leads a session of its own once setsid has run.
  pid_t pid = 0;
  Process process;
  const bool started = waitUntil(
      [&] {
        // A pid file from an earlier run would be read just the same, hence reset() between runs.
        pid = static_cast<pid_t>(std::atol(readFile(dir_ / "pid").c_str()));
        return pid > 0 && readProcess(pid, process) && process.session == pid;
      },
      bound);
  return started ? pid : 0;
}

std::string ElevationStandIn::token() const {
  std::string text = readFile(dir_ / "token");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

bool ElevationStandIn::hadTerminal() const { return readFile(dir_ / "tty") == "yes\n"; }

// The terminal answer stays behind; the next run's script overwrites it.
void ElevationStandIn::reset() const {
  fs::remove(dir_ / "pid");
  fs::remove(dir_ / "token");
}

BackgroundInstall::BackgroundInstall(const Package& package, std::vector<std::string> subjects,
                                     macos_safe_process::ActivityCallback onActivity)
    : path_(package.path) {
  // Captures copies, because the task runs on the other thread after the constructor's arguments
  // may be gone.
  std::packaged_task<macos_safe_process::InstallResult()> task([package, subjects, onActivity] {
    return macos_safe_process::installVerifiedPackage(package.path, package.size, package.md5, subjects, [] {},
                                                      onActivity);
  });
  // The future has to be taken before the task is moved into the thread.
  result_ = task.get_future();
  thread_ = std::thread(std::move(task));
}

BackgroundInstall::~BackgroundInstall() {
  // Destroying a joinable thread would end the whole test program. After finish() the thread is
  // joined, so the future, which yields its result only once, is not asked again.
  if (thread_.joinable()) finish();
}

macos_safe_process::InstallResult BackgroundInstall::finish(milliseconds bound) {
  if (result_.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << "the root program ran past " << bound.count() << " ms";
    waitUntil(
        [&] {
          // Killing is repeated every 50 ms or so, since the run may start further processes that
          // name the package.
          killProcessesNaming(path_);
          return result_.wait_for(milliseconds(50)) == std::future_status::ready;
        },
        milliseconds(30000));
  }
  thread_.join();
  return result_.get();
}

void killProcessesNaming(const std::string& text) {
  for (const pid_t pid : allPids()) {
    // The test's own command line may hold the text as well, so it must not kill itself.
    if (pid == getpid()) continue;
    if (readProcFile("/proc/" + std::to_string(pid) + "/cmdline").find(text) != std::string::npos) kill(pid, SIGKILL);
  }
}

}  // namespace install_test
