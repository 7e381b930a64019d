// One run at a time per user, between real lumora-install processes: a second one, started
// while the first waits at its agreement prompt, says so, exits 1 and leaves the first run's
// files alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/other_user.h"
#include "support/temp_dir.h"

extern char** environ;

namespace fs = std::filesystem;
using test_support::readFile;

namespace {

// lumora-install in a child process with its standard streams on pipes; as another local user
// when `asOtherUser`.
class Install {
 public:
  Install(const std::vector<std::string>& args, const std::vector<std::string>& env, bool asOtherUser = false) {
    int in[2], out[2], err[2];
    // Close-on-exec, so that no other child holds these pipes open; dup2 clears it for 0 to 2.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> argStrings;
    if (asOtherUser) {
      const std::string id = std::to_string(test_support::kOtherUid);
      argStrings = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
    }
    argStrings.push_back(LUMORA_INSTALL_UNDER_TEST);
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings = env;
    for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);  // the first entry of a name wins
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~Install() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_}) {
      if (fd >= 0) close(fd);
    }
  }

  pid_t pid() const { return pid_; }

  // Reads standard output until it holds `text`; false after `timeoutMs`.
  bool readUntil(const std::string& text, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (output_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd wait{out_, POLLIN, 0};
      if (left.count() <= 0 || poll(&wait, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[512];
      const ssize_t n = read(out_, buffer, sizeof buffer);
      if (n <= 0) return false;
      output_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  void answer(const std::string& text) { ASSERT_EQ(write(in_, text.data(), text.size()), ssize_t(text.size())); }

  // The exit status, once the process has ended within `timeoutMs`.
  std::optional<int> wait(int timeoutMs) {
    for (int waited = 0; !status_ && waited <= timeoutMs; waited += 10) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      usleep(10000);
    }
    return status_;
  }
  bool running() { return !wait(0); }

  std::string standardError() { return drain(err_); }
  std::string standardOutput() { return output_ + drain(out_); }

 private:
  static std::string drain(int fd) {
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string output_;
  std::optional<int> status_;
};

struct FileState {
  ino_t inode;
  std::string content;
  bool operator==(const FileState& o) const { return inode == o.inode && content == o.content; }
};

FileState stateOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return {st.st_ino, readFile(path)};
}

constexpr int kStartMs = 20000;
constexpr const char* kPrompt = "[Y/n]";

TEST(OneRunPerUser, ASecondInstallSaysSoAndLeavesTheFirstRunsFilesAlone) {
  test_support::TempDir dir;
  fs::create_directory(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all);
  // Nothing listens on port 1: a run that got past the lock would fail at once, offline.
  const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + (dir / "run").string(),
                                        "XDG_DATA_HOME=" + (dir / "data").string(), "TMPDIR=" + dir.str(),
                                        "LUMORA_TEST_SERVER=https://127.0.0.1:1", "LANG=C"};
  const fs::path log = dir / "data/Lumora/Logs/downloader.log";
  const fs::path lockFile = dir / "run/lumora.lock";

  Install first({}, env);
  ASSERT_TRUE(first.readUntil(kPrompt, kStartMs)) << first.standardOutput() << first.standardError();
  const FileState logBefore = stateOf(log);
  const FileState lockBefore = stateOf(lockFile);
  EXPECT_EQ(lockBefore.content, "lumora-install " + std::to_string(first.pid()) + "\n");

  for (const std::vector<std::string>& args : {std::vector<std::string>{"--yes"}, std::vector<std::string>{}}) {
    Install second(args, env);
    const auto status = second.wait(kStartMs);
    ASSERT_TRUE(status) << "the second lumora-install kept running";
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(second.standardError(), "Another Lumora installation is running.\n");
    EXPECT_EQ(second.standardOutput(), "");
    EXPECT_EQ(stateOf(log), logBefore) << "the first run's log was touched";
    EXPECT_EQ(stateOf(lockFile), lockBefore);
    EXPECT_TRUE(first.running());
  }

  first.answer("n\n");  // declines the agreement: the run ends and lets go of the lock
  const auto firstStatus = first.wait(30000);
  ASSERT_TRUE(firstStatus);
  EXPECT_EQ(*firstStatus, 2);

  Install next({}, env);
  ASSERT_TRUE(next.readUntil(kPrompt, kStartMs)) << next.standardError();
  next.answer("n\n");
  EXPECT_EQ(next.wait(30000), std::optional<int>(2));
}

// A user without XDG_RUNTIME_DIR and without a home (nobody's is /nonexistent) whose name in
// /tmp another user took first, with a folder of theirs or a link: the run goes on.
TEST(OneRunPerUser, ANamePlantedInTmpNeverStopsARun) {
  if (!test_support::otherUserAvailable()) GTEST_SKIP() << "needs root and setpriv to play another user";
  const fs::path planted = "/tmp/lumora-run-" + std::to_string(test_support::kOtherUid);
  if (fs::exists(fs::symlink_status(planted))) GTEST_SKIP() << planted << " is there already, left by that user";
  test_support::TempDir dir;
  fs::permissions(dir.path(), static_cast<fs::perms>(0711));
  fs::create_directory(dir / "user");
  ASSERT_EQ(chown((dir / "user").c_str(), test_support::kOtherUid, test_support::kOtherUid), 0);
  const std::vector<std::string> env = {"XDG_RUNTIME_DIR=", "HOME=/nonexistent",
                                        "XDG_DATA_HOME=" + (dir / "user/data").string(),
                                        "TMPDIR=" + (dir / "user").string(), "LUMORA_TEST_SERVER=https://127.0.0.1:1",
                                        "LANG=C"};
  // The planted entry goes after each case, and the fresh folders the runs used at the end,
  // whatever became of the checks.
  struct Cleanup {
    fs::path planted;
    ~Cleanup() {
      std::error_code ec;
      fs::remove(planted, ec);
      for (const auto& entry : fs::directory_iterator("/tmp", ec)) {
        struct stat st {};
        if (entry.path().filename().string().rfind(planted.filename().string() + ".", 0) == 0 &&
            lstat(entry.path().c_str(), &st) == 0 && st.st_uid == test_support::kOtherUid) {
          fs::remove_all(entry.path(), ec);
        }
      }
    }
  } cleanup{planted};
  struct Plant {
    const char* what;
    std::function<void()> make;
  } plants[] = {
      {"root's folder", [&] { fs::create_directory(planted); }},
      {"a folder anyone may enter", [&] {
         fs::create_directory(planted);
         fs::permissions(planted, static_cast<fs::perms>(0777));
       }},
      {"a link", [&] { fs::create_directory_symlink("/root", planted); }},
  };
  for (const Plant& plant : plants) {
    SCOPED_TRACE(plant.what);
    plant.make();
    Install run({}, env, true);
    ASSERT_TRUE(run.readUntil(kPrompt, kStartMs)) << run.standardOutput() << run.standardError();
    run.answer("n\n");
    EXPECT_EQ(run.wait(30000), std::optional<int>(2)) << run.standardError();
    fs::remove(planted);
  }
}

}  // namespace
