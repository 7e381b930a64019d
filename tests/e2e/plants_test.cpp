// Whole runs in a shared, sticky temporary directory while another local user keeps planting
// links, FIFOs and folders at the names the run would use. The run must install, and nothing
// outside its own private folder may be written.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fs/file_helper.h"
#include "install_run.h"
#include "support/log_capture.h"
#include "support/settings_override.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using e2e::kPackage;
using e2e::State;

constexpr uid_t kAttacker = 65534;
constexpr const char* kVictimBytes = "root's own file, never to be written by the downloader\n";

// Where a link at the package name points.
enum class LinkTo { Nothing, EmptyFile, File, MissingFile };

// The attacker's loop, as another user: each round puts the plants back. Bounded by a round
// count and by 30 seconds, whichever comes first.
constexpr const char* kRacerScript = R"sh(exec >/dev/null 2>&1
dir=$1 folder=$2 package=$3 target=$4 trap=$5 folderPlant=$6 packagePlant=$7 rounds=$8
end=$(( $(date +%s) + 30 ))
i=0
while [ "$i" -lt "$rounds" ] && [ "$(date +%s)" -lt "$end" ]; do
  case "$folderPlant" in
    link) ln -sfn "$trap" "$dir/$folder" ;;
    directory) mkdir -m 777 "$dir/$folder" ;;
    none) ln -sfn "$target" "$dir/$folder/$package" ;;  # should the folder ever open up
  esac
  case "$packagePlant" in
    link) ln -sfn "$target" "$dir/$package" ;;
    fifo) [ -p "$dir/$package" ] || mkfifo -m 666 "$dir/$package" ;;
  esac
  i=$((i + 1))
  sleep 0.01
done
)sh";

struct PlantCase {
  const char* name;
  const char* folderPlant;   // at the private folder's fixed name: none, link, directory
  const char* packagePlant;  // at the package's name in the shared directory: link, fifo
  LinkTo linkTo;
};

void PrintTo(const PlantCase& c, std::ostream* os) { *os << c.name; }

class Plants : public e2e::InstallRun, public ::testing::WithParamInterface<PlantCase> {
 protected:
  void SetUp() override {
    InstallRun::SetUp();
    if (IsSkipped()) return;
    // A /tmp of its own: world-writable and sticky, reachable by the attacker.
    fs::permissions(work.path(), static_cast<fs::perms>(0711));
    fs::create_directory(shared);
    ASSERT_EQ(0, chmod(shared.c_str(), 01777));
    useTemporaryFolder(shared);
    // An empty file takes a write that leaves no size to resume from; a full one must not be
    // replaced or truncated.
    test_support::writeFile(victim, kVictimBytes);
    test_support::writeFile(emptyVictim, "");
  }

  void TearDown() override {
    stopRacer();
    InstallRun::TearDown();
  }

  // The attacker's script as uid 65534 through setpriv; returns its pid.
  pid_t spawnAttacker(const PlantCase& c, int rounds) {
    const std::string trapPath = (shared / "trap").string();
    const fs::path targets[] = {"", emptyVictim, victim, work / "never-made"};
    const std::string linkTarget = targets[static_cast<int>(c.linkTo)].string();
    const std::string folder = file_helper::privateDownloadFolderName();
    const std::string roundText = std::to_string(rounds);
    std::vector<std::string> args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     "/bin/sh", "-c", kRacerScript, "racer", shared.string(), folder, kPackage,
                                     linkTarget, trapPath, c.folderPlant, c.packagePlant, roundText};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(0, posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ));
    return pid;
  }

  // The attacker's own folder, open to anyone, where a followed folder link would lead.
  void makeTrap() {
    fs::create_directory(shared / "trap");
    ASSERT_EQ(0, chmod((shared / "trap").c_str(), 0777));
    ASSERT_EQ(0, chown((shared / "trap").c_str(), kAttacker, kAttacker));
  }

  void stopRacer() {
    if (racer <= 0) return;
    kill(racer, SIGTERM);
    int status = 0;
    waitpid(racer, &status, 0);
    racer = -1;
  }

  // The log's error lines, to say why a run did not install.
  static std::string failureLines() {
    std::string text;
    for (const auto& line : test_support::logLines()) {
      if (line.find("[error]") != std::string::npos) text += line + "\n";
    }
    return text;
  }

  fs::path shared = work / "shared";
  fs::path victim = work / "victim";
  fs::path emptyVictim = work / "empty-victim";
  pid_t racer = -1;
};

TEST_P(Plants, RunInstallsAndWritesNothingOutsideItsFolder) {
  const PlantCase& c = GetParam();
  makeTrap();
  // The plants are in place before the run, then kept there while it goes on.
  const pid_t first = spawnAttacker(c, 1);
  int status = -1;
  ASSERT_EQ(first, waitpid(first, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  racer = spawnAttacker(c, 3000);

  controller->startDownload("");
  const State last = waitForEnd();
  // The attacker was still at it when the run ended.
  EXPECT_EQ(0, waitpid(racer, &status, WNOHANG));
  stopRacer();

  ASSERT_EQ(std::get<0>(last), DownloaderState::Completed) << std::get<2>(last) << "\n" << failureLines();
  EXPECT_TRUE(fs::exists(e2e::kInstalledProgram));
  EXPECT_EQ(test_support::readFile(victim), kVictimBytes);
  EXPECT_EQ(fs::file_size(emptyVictim), 0u);
  EXPECT_FALSE(fs::exists(work / "never-made"));

  // Everything left in the shared directory is the attacker's, except this user's empty
  // private folder: no package, no fresh folder, nothing written through a plant.
  const fs::path fixed = shared / file_helper::privateDownloadFolderName();
  for (auto it = fs::recursive_directory_iterator(shared); it != fs::recursive_directory_iterator(); ++it) {
    struct stat entry {};
    ASSERT_EQ(0, lstat(it->path().c_str(), &entry));
    if (entry.st_uid == kAttacker) continue;
    EXPECT_EQ(it->path(), fixed) << "left or written by the run";
    EXPECT_TRUE(S_ISDIR(entry.st_mode));
    EXPECT_EQ(entry.st_mode & 07777, 0700u);
    EXPECT_TRUE(fs::is_empty(it->path()));
  }
  // The plants are as the attacker left them: nothing followed, nothing replaced.
  const auto planted = fs::symlink_status(shared / kPackage).type();
  EXPECT_EQ(planted, std::string(c.packagePlant) == "fifo" ? fs::file_type::fifo : fs::file_type::symlink);
  EXPECT_TRUE(fs::is_empty(shared / "trap"));
}

INSTANTIATE_TEST_SUITE_P(Table, Plants,
                         ::testing::Values(
                             PlantCase{"LinkToAnEmptyFileAtThePackageName", "none", "link", LinkTo::EmptyFile},
                             PlantCase{"LinkToNothingAtThePackageName", "none", "link", LinkTo::MissingFile},
                             PlantCase{"FifoAtThePackageName", "none", "fifo", LinkTo::Nothing},
                             PlantCase{"LinkAtTheFolderName", "link", "link", LinkTo::File},
                             PlantCase{"ForeignFolderAtTheFolderName", "directory", "fifo", LinkTo::Nothing}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
