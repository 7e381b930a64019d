// The real lumora-downloader program in child processes: the single-instance rule and the one
// run per user shared with lumora-install, on the offscreen platform, and a smoke test under
// Xvfb that takes a picture of the screen.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <QProcess>
#include <QTest>
#include <filesystem>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "ui_test_support.h"

namespace fs = std::filesystem;

namespace {

// The environment of a downloader that keeps its socket and its log in `dir`.
QProcessEnvironment programEnvironment(const test_support::TempDir& dir, const QString& platform) {
  fs::create_directories(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", platform);
  env.insert("XDG_RUNTIME_DIR", QString::fromStdString((dir / "run").string()));
  env.insert("XDG_DATA_HOME", QString::fromStdString((dir / "data").string()));
  return env;
}

std::string logPath(const test_support::TempDir& dir) { return (dir / "data/Lumora/Logs/downloader.log").string(); }

fs::path socketPath(const test_support::TempDir& dir) {
  return dir / "run" / ("lumora-downloader-" + std::to_string(getuid()));
}

bool isSocket(const fs::path& path) {
  std::error_code error;
  return fs::status(path, error).type() == fs::file_type::socket;
}

// Whether a program listens on the socket file: a crashed instance's leftover refuses.
bool serves(const fs::path& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.string().copy(address.sun_path, sizeof(address.sun_path) - 1);
  const bool accepted = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return accepted;
}

void stop(QProcess& process) {
  if (process.state() == QProcess::NotRunning) return;
  process.terminate();
  if (!process.waitForFinished(5000)) {
    process.kill();
    process.waitForFinished(5000);
  }
}

// Starts a second downloader with the first one's environment and checks that it hands over.
void expectSecondInstanceHandsOver(const test_support::TempDir& dir, QProcess& first) {
  QTRY_VERIFY_WITH_TIMEOUT(isSocket(socketPath(dir)), 10000);
  QProcess second;
  second.setProcessEnvironment(first.processEnvironment());
  second.start(QStringLiteral(LUMORA_DOWNLOADER_PATH), {});
  ASSERT_TRUE(second.waitForFinished(15000)) << "the second instance kept running";
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0);
  QTRY_VERIFY_WITH_TIMEOUT(test_support::logContains(logPath(dir), "Another instance asked for the window"), 5000);
  EXPECT_EQ(first.state(), QProcess::Running);
}

}  // namespace

TEST(Program, SecondInstanceRaisesTheFirstAndExitsZero) {
  test_support::TempDir dir;
  QProcess first;
  first.setProcessEnvironment(programEnvironment(dir, "offscreen"));
  first.start(QStringLiteral(LUMORA_DOWNLOADER_PATH), {});
  ASSERT_TRUE(first.waitForStarted(5000));
  expectSecondInstanceHandsOver(dir, first);
  stop(first);
}

TEST(Program, LeftoverSocketOfACrashedInstanceDoesNotBlockTheNext) {
  test_support::TempDir dir;
  QProcess crashed;
  crashed.setProcessEnvironment(programEnvironment(dir, "offscreen"));
  crashed.start(QStringLiteral(LUMORA_DOWNLOADER_PATH), {});
  QTRY_VERIFY_WITH_TIMEOUT(isSocket(socketPath(dir)), 10000);
  crashed.kill();  // no clean-up: the socket file stays behind
  crashed.waitForFinished(5000);
  ASSERT_TRUE(isSocket(socketPath(dir)));
  ASSERT_FALSE(serves(socketPath(dir)));

  QProcess next;
  next.setProcessEnvironment(crashed.processEnvironment());
  next.start(QStringLiteral(LUMORA_DOWNLOADER_PATH), {});
  ASSERT_TRUE(next.waitForStarted(5000));
  // It took the leftover's place rather than ending at the sight of it.
  QTRY_VERIFY_WITH_TIMEOUT(serves(socketPath(dir)) || next.state() == QProcess::NotRunning, 10000);
  EXPECT_EQ(next.state(), QProcess::Running);
  expectSecondInstanceHandsOver(dir, next);
  stop(next);
}

TEST(Program, TwoWindowsStartedTogetherLeaveOne) {
  // The one that loses the lock hands over to the winner, which may not serve its socket yet.
  test_support::TempDir dir;
  QProcess a, b;
  for (QProcess* p : {&a, &b}) {
    p->setProcessEnvironment(programEnvironment(dir, "offscreen"));
    p->start(QStringLiteral(LUMORA_DOWNLOADER_PATH), {});
  }
  QTRY_VERIFY_WITH_TIMEOUT(a.state() == QProcess::NotRunning || b.state() == QProcess::NotRunning, 15000);
  QProcess& ended = a.state() == QProcess::NotRunning ? a : b;
  QProcess& running = &ended == &a ? b : a;
  EXPECT_EQ(ended.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(ended.exitCode(), 0) << ended.readAllStandardError().toStdString();
  // The winner has read the loser's request, so it is past its start-up: the one left running.
  QTRY_VERIFY_WITH_TIMEOUT(test_support::logContains(logPath(dir), "Another instance asked for the window"), 5000);
  EXPECT_EQ(running.state(), QProcess::Running);
  stop(running);
}

#ifdef LUMORA_INSTALL_UNDER_TEST
namespace {

struct FileState {
  ino_t inode = 0;
  std::string content;
  bool operator==(const FileState& o) const { return inode == o.inode && content == o.content; }
};

FileState stateOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return {st.st_ino, test_support::readFile(path)};
}

// lumora-install with the window's environment, kept offline: nothing listens on port 1.
void startInstall(QProcess& install, const QProcessEnvironment& windowEnvironment) {
  QProcessEnvironment env = windowEnvironment;
  env.insert("LUMORA_TEST_SERVER", "https://127.0.0.1:1");
  env.insert("LANG", "C");
  install.setProcessEnvironment(env);
  install.start(QStringLiteral(LUMORA_INSTALL_UNDER_TEST), {});
}

bool waitForPrompt(QProcess& install) {
  QByteArray output;
  for (int i = 0; i < 200 && !output.contains("[Y/n]"); ++i) {
    install.waitForReadyRead(100);
    output += install.readAllStandardOutput();
  }
  return output.contains("[Y/n]");
}

}  // namespace

TEST(Program, AWindowWhileLumoraInstallRunsSaysSoAndExitsOne) {
  test_support::TempDir dir;
  QProcess install;
  startInstall(install, programEnvironment(dir, "offscreen"));
  ASSERT_TRUE(waitForPrompt(install)) << install.readAllStandardError().toStdString();
  const FileState logBefore = stateOf(logPath(dir));

  QProcess window;
  window.setProcessEnvironment(programEnvironment(dir, "offscreen"));
  window.start(QStringLiteral(LUMORA_DOWNLOADER_PATH), {});
  ASSERT_TRUE(window.waitForFinished(15000)) << "the window kept running";
  EXPECT_EQ(window.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(window.exitCode(), 1);
  EXPECT_EQ(window.readAllStandardError().toStdString(), "Another Lumora installation is running.\n");
  EXPECT_FALSE(isSocket(socketPath(dir)));
  EXPECT_EQ(stateOf(logPath(dir)), logBefore) << "lumora-install's log was touched";
  EXPECT_EQ(install.state(), QProcess::Running);

  install.write("n\n");
  EXPECT_TRUE(install.waitForFinished(30000));
  EXPECT_EQ(install.exitCode(), 2);
}

// The window program over a scripted engine (window_child/main.cpp) that presses Install Now
// at once; `paced`: its engine waits for a line on a FIFO before its first event, so the run
// stays in progress until the test lets it go on.
void startScriptedWindow(QProcess& window, const test_support::TempDir& dir, bool paced) {
  QProcessEnvironment env = programEnvironment(dir, "offscreen");
  env.insert("LUMORA_TEST_SCRIPT", "fail-download");
  env.insert("LUMORA_TEST_AUTOSTART", "1");
  if (paced) {
    const std::string steps = (dir / "steps").string();
    ASSERT_EQ(mkfifo(steps.c_str(), 0600), 0);
    env.insert("LUMORA_TEST_STEPS", QString::fromStdString(steps));
  }
  window.setProcessEnvironment(env);
  window.start(QStringLiteral(LUMORA_DOWNLOADER_UNDER_TEST), {});
}

TEST(Program, LumoraInstallRunsBesideAWindowIdleAfterAFailure) {
  test_support::TempDir dir;
  QProcess window;
  startScriptedWindow(window, dir, false);
  // The window's run failed and it now waits, open, for the user.
  QTRY_VERIFY_WITH_TIMEOUT(test_support::logContains(logPath(dir), "Run ended: the run lock is free"), 10000);
  ASSERT_EQ(window.state(), QProcess::Running);

  QProcess install;
  startInstall(install, window.processEnvironment());
  ASSERT_TRUE(waitForPrompt(install)) << "lumora-install was refused: " << install.readAllStandardError().toStdString();
  EXPECT_EQ(window.state(), QProcess::Running);
  install.write("n\n");
  ASSERT_TRUE(install.waitForFinished(30000));
  EXPECT_EQ(install.exitCode(), 2);
  stop(window);
}

TEST(Program, LumoraInstallWhileTheWindowRunsSaysSoAndExitsOne) {
  test_support::TempDir dir;
  QProcess window;
  startScriptedWindow(window, dir, true);
  // The engine waits for its first step: the run, and the lock, are held from here on.
  QTRY_VERIFY_WITH_TIMEOUT(test_support::logContains(logPath(dir), "Scripted run started"), 10000);
  const FileState logBefore = stateOf(logPath(dir));

  QProcess install;
  startInstall(install, window.processEnvironment());
  ASSERT_TRUE(install.waitForFinished(15000)) << "lumora-install kept running";
  EXPECT_EQ(install.exitCode(), 1);
  EXPECT_EQ(install.readAllStandardError().toStdString(), "Another Lumora installation is running.\n");
  EXPECT_EQ(install.readAllStandardOutput().toStdString(), "");
  // The window may add lines of its own; lumora-install must neither recreate the file nor
  // write to it.
  const FileState logAfter = stateOf(logPath(dir));
  EXPECT_EQ(logAfter.inode, logBefore.inode) << "the window's log was recreated";
  EXPECT_EQ(logAfter.content.rfind(logBefore.content, 0), 0u) << "the window's log was rewritten";
  EXPECT_EQ(window.state(), QProcess::Running);
  stop(window);
}
#endif

namespace {

// An Xvfb server on a free display, ended with the test.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 3);
      if (fds[0] != 3) close(fds[0]);
      if (fds[1] != 3) close(fds[1]);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-br", "-nolisten", "tcp",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    pollfd wait{fds[0], POLLIN, 0};
    std::string number;
    char c;
    while (poll(&wait, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace

TEST(Program, SmokeUnderXvfbShowsTheWindow) {
  if (access("/usr/bin/Xvfb", X_OK) != 0) {
    GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb); the real-window smoke test needs it";
  }
  Xvfb server;
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
  test_support::TempDir dir;
  QProcessEnvironment env = programEnvironment(dir, "xcb");
  env.insert("DISPLAY", QString::fromStdString(server.display()));

  QProcess program;
  program.setProcessEnvironment(env);
  program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  program.start(QStringLiteral(LUMORA_DOWNLOADER_PATH), {});
  ASSERT_TRUE(program.waitForStarted(5000));

  const QString picture = QStringLiteral(LUMORA_SCREENSHOT_DIR "/xvfb-smoke.png");
  fs::create_directories(LUMORA_SCREENSHOT_DIR);
  QProcess grab;
  grab.setProcessEnvironment(env);
  grab.start(QStringLiteral(LUMORA_SCREEN_GRAB_PATH), {picture, QStringLiteral("20000")});
  ASSERT_TRUE(grab.waitForFinished(30000));
  EXPECT_EQ(grab.exitCode(), 0) << "no window showed on the screen";
  EXPECT_EQ(program.state(), QProcess::Running);
  stop(program);

  // The window is centred on the 1024 x 768 screen: the install button's blue sits in the middle.
  const QImage screen(picture);
  ASSERT_FALSE(screen.isNull());
  const int left = (1024 - 640) / 2;
  const int top = (768 - 452) / 2;
  EXPECT_EQ(screen.pixelColor(left + 226, top + 32 + 270), QColor(1, 117, 255));
  EXPECT_EQ(screen.pixelColor(left + 4, top + 32 + 416), QColor(Qt::white));
}
