// Another local user owns the folder of the package and keeps swapping it, while the root
// program runs again and again: for a link, a FIFO, another validly signed package of the same
// size, or a file that grows past its size. Root never waits on what it opened and never
// installs anything but the genuine package.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "install_support.h"
#include "support/temp_dir.h"
#include "support/throwaway_system.h"

extern char** environ;

namespace {

using namespace install_test;
using macos_safe_process::InstallOutcome;

constexpr uid_t kOtherUser = 65534;

struct SwapCase {
  const char* name;
  // Shell text run by the racer in its folder, again and again: puts something else at p.deb.
  const char* swap;
};

void PrintTo(const SwapCase& c, std::ostream* out) { *out << c.name; }

// A shell loop as another user, in `folder`, until the file "stop" appears there (or a bound).
class Racer {
 public:
  Racer(const fs::path& folder, const std::string& body) : folder_(folder) {
    const std::string script = "cd '" + folder.string() + "' || exit 1\ni=0\n"
                               "while [ ! -e stop ] && [ \"$i\" -lt 200000 ]; do\n" + body +
                               "\ni=$((i + 1))\ndone\n";
    const std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                           "--", "/bin/sh", "-c", script};
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ), 0);
  }
  ~Racer() {
    test_support::writeFile(folder_ / "stop", "");
    int status = 0;
    if (pid_ > 0 && !waitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, milliseconds(5000))) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }

 private:
  fs::path folder_;
  pid_t pid_ = -1;
};

class SourceSwaps : public testing::TestWithParam<SwapCase> {
 protected:
  void SetUp() override {
    LUMORA_SKIP_OUTSIDE_THROWAWAY_SYSTEM();
    fs::permissions(dir.path(), fs::perms(0755));
    genuine = makeSignedPackage(dir.path(), recipe("lumora-true", 8192));
    // Signatures differ in length by a byte or two; a few tries give one of the same size.
    for (int attempt = 0; attempt < 40 && other.size != genuine.size; ++attempt) {
      other = makeSignedPackage(dir.path(), recipe("lumora-evil", 8192));
    }
    ASSERT_EQ(genuine.size, other.size) << "the two packages must be of one size";
    fs::create_directory(drop);
    for (const auto* file : {"genuine.deb", "evil.deb", "p.deb"}) {
      fs::copy_file(std::string(file) == "evil.deb" ? other.path : genuine.path, drop / file);
      ASSERT_EQ(chown((drop / file).c_str(), kOtherUser, kOtherUser), 0);
    }
    ASSERT_EQ(chown(drop.c_str(), kOtherUser, kOtherUser), 0);
  }
  void TearDown() override {
    if (test_support::insideThrowawaySystem()) test_support::purgePackages({genuine.name, other.name});
  }
  test_support::TempDir dir;
  fs::path drop = dir / "drop";
  Package genuine, other;
};

TEST_P(SourceSwaps, RootNeverWaitsAndInstallsOnlyTheGenuinePackage) {
  const std::string swap = GetParam().swap;
  Racer racer(drop, swap + "\ncp genuine.deb p.new && mv -f p.new p.deb");
  Package source = genuine;
  source.path = (drop / "p.deb").string();
  // A split read from a file that was being replaced is no split of the genuine package: the
  // check refuses it (68).
  const std::set<std::string> refusals = {"source-type (65)", "source-size-mismatch (65)", "md5-mismatch (67)",
                                          "signature-invalid (68)"};
  int installed = 0;
  for (int run = 0; run < 6; ++run) {
    const auto result = BackgroundInstall(source).finish(milliseconds(15000));
    const std::string prefix = "Lumora installer validation failed: ";
    if (result.outcome == InstallOutcome::Installed) {
      ++installed;
    } else {
      EXPECT_EQ(result.output.rfind(prefix, 0), 0u) << result.output;
      EXPECT_TRUE(refusals.count(result.output.substr(std::min(prefix.size(), result.output.size()))))
          << result.output;
    }
  }
  EXPECT_EQ(dpkgStatus(other.name), "");
  EXPECT_FALSE(fs::exists(fs::path("/opt") / other.name));
  if (installed > 0) {
    EXPECT_EQ(dpkgStatus(genuine.name), "install ok installed");
  }
  RecordProperty("installed", installed);
}

INSTANTIATE_TEST_SUITE_P(
    RootProgram, SourceSwaps,
    testing::Values(SwapCase{"Link", "ln -s \"$PWD/evil.deb\" p.new && mv -f p.new p.deb"},
                    SwapCase{"Fifo", "mkfifo p.new && mv -f p.new p.deb"},
                    SwapCase{"OtherPackageOfTheSameSize", "cp evil.deb p.new && mv -f p.new p.deb"},
                    SwapCase{"GrowingFile", "head -c 4096 genuine.deb > p.new && mv -f p.new p.deb && "
                                            "tail -c +4097 genuine.deb >> p.deb && printf grown >> p.deb"}),
    [](const testing::TestParamInfo<SwapCase>& row) { return std::string(row.param.name); });

// A FIFO with no writer, with no racer at all: refused at once instead of blocking root.
TEST(RootProgramSource, FifoIsRefusedAtOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  test_support::TempDir dir;
  const Package fifo = claimedPackage((dir / "p.deb").string(), 4096, std::string(32, 'a'));
  ASSERT_EQ(mkfifo(fifo.path.c_str(), 0644), 0);
  const auto start = std::chrono::steady_clock::now();
  const auto result = BackgroundInstall(fifo).finish(milliseconds(10000));
  EXPECT_EQ(result.output, "Lumora installer validation failed: source-type (65)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(5000));
}

}  // namespace
