#include "install/macos_safe_process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <set>
#include <fstream>
#include <thread>

#include "install/package_plan.h"
#include "install_support.h"
#include "support/settings_override.h"
#include "support/temp_dir.h"
#include "support/throwaway_system.h"
#include "verify/md5.h"

namespace fs = std::filesystem;
using namespace macos_safe_process;
using test_support::TempDir;

namespace {

const std::string kMd5(32, 'a');

TEST(InstallCommand, ValidationTable) {
  struct Case {
    const char* name;
    std::string path;
    unsigned long long size;
    std::string md5;
    std::vector<std::string> subjects;
    bool valid;
  } cases[] = {
      {"valid", "/tmp/p.deb", 1000, kMd5, {"Lumora Demo Signer"}, true},
      {"upper-case md5", "/tmp/p.deb", 1, std::string(32, 'F'), {"S"}, true},
      {"non-ASCII subject", "/tmp/p.deb", 1, kMd5, {"Lümora Signér"}, true},
      {"relative path", "tmp/p.deb", 1000, kMd5, {"S"}, false},
      {"empty path", "", 1000, kMd5, {"S"}, false},
      {"NUL in path", std::string("/tmp/p\0.deb", 11), 1000, kMd5, {"S"}, false},
      {"size 0", "/tmp/p.deb", 0, kMd5, {"S"}, false},
      {"md5 of 31", "/tmp/p.deb", 1000, std::string(31, 'a'), {"S"}, false},
      {"md5 not hex", "/tmp/p.deb", 1000, std::string(31, 'a') + "g", {"S"}, false},
      {"no subjects", "/tmp/p.deb", 1000, kMd5, {}, false},
      {"empty subject", "/tmp/p.deb", 1000, kMd5, {"S", ""}, false},
      {"tab in subject", "/tmp/p.deb", 1000, kMd5, {"Lumora\tSigner"}, false},
      {"DEL in subject", "/tmp/p.deb", 1000, kMd5, {"Lumora\x7f"}, false},
      {"newline in subject", "/tmp/p.deb", 1000, kMd5, {"a\nb"}, false},
  };
  for (const auto& c : cases) {
    CommandPlan plan;
    plan.executable = "stale";
    EXPECT_EQ(buildVerifiedInstallCommand(c.path, c.size, c.md5, c.subjects, plan), c.valid) << c.name;
    if (!c.valid) {
      EXPECT_TRUE(plan.executable.empty() && plan.arguments.empty()) << c.name;
      const auto result = installVerifiedPackage(c.path, c.size, c.md5, c.subjects, [] {});
      EXPECT_EQ(result.outcome, InstallOutcome::InvalidRequest) << c.name;
      EXPECT_FALSE(result.executed);
    }
  }
}

TEST(InstallCommand, PlanLayout) {
  CommandPlan plan;
  ASSERT_TRUE(buildVerifiedInstallCommand("/tmp/p.deb", 1000, kMd5, {"A", "B; rm -rf /"}, plan));
  EXPECT_EQ(plan.executable, "/bin/sh");
  ASSERT_EQ(plan.arguments.size(), kFirstSubject + 2);
  EXPECT_EQ(plan.arguments[kShellOption], "-c");
  EXPECT_EQ(plan.arguments[kScriptName], "--");
  EXPECT_EQ(plan.arguments[kPackagePath], "/tmp/p.deb");
  EXPECT_EQ(plan.arguments[kExpectedSize], "1000");
  EXPECT_EQ(plan.arguments[kExpectedMd5], kMd5);
  EXPECT_EQ(plan.arguments[kCopyLimitBlocks], "3");  // 1000 / 512 + 2
  EXPECT_EQ(plan.arguments[kInstallRoot], "/");
  EXPECT_EQ(plan.arguments[kLockWait], std::to_string(kLockWaitSeconds));
  EXPECT_NE(plan.arguments[kAnchors].find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_EQ(plan.arguments[kSignedLength], "1000");  // no package there: one piece, which fails its check
  EXPECT_EQ(plan.arguments[kFirstSubject + 1], "B; rm -rf /");
  // No value is spliced into the program text.
  EXPECT_EQ(plan.arguments[kPayload].find("/tmp/p.deb"), std::string::npos);
  // The tests' shorter wait reaches the program; 0 restores the real one.
  detail::setLockWaitForTesting(2);
  ASSERT_TRUE(buildVerifiedInstallCommand("/tmp/p.deb", 1000, kMd5, {"A"}, plan));
  EXPECT_EQ(plan.arguments[kLockWait], "2");
  detail::setLockWaitForTesting(0);
  ASSERT_TRUE(buildVerifiedInstallCommand("/tmp/p.deb", 1000, kMd5, {"A"}, plan));
  EXPECT_EQ(plan.arguments[kLockWait], std::to_string(kLockWaitSeconds));
}

TEST(InstallCommand, Classification) {
  struct Case {
    bool executed;
    int exitCode;
    const char* output;
    InstallOutcome outcome;
  } cases[] = {
      {true, 0, "", InstallOutcome::Installed},
      {false, 0, "", InstallOutcome::Failed},
      {true, 1, "User canceled. (-128)", InstallOutcome::Cancelled},
      {true, 1, "something (-128)", InstallOutcome::Cancelled},
      {true, 1, "User canceled", InstallOutcome::Cancelled},
      {true, 1, "Lumora installer validation failed: md5-mismatch (67)", InstallOutcome::Failed},
      {true, 2, "User canceled", InstallOutcome::Failed},
      {false, -1, "Cannot start", InstallOutcome::Failed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::classifyInstallResult(c.executed, c.exitCode, c.output), c.outcome) << c.output;
  }
}

bool sendLine(std::uint16_t port, const std::string& text) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                  send(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// Sends `text` and waits, within a bound, for the listener to close the connection: it has read
// and judged what came before it, and judges one connection at a time.
bool sendLineAndAwaitClose(std::uint16_t port, const std::string& text) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool closed = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  pollfd ended{fd, POLLIN, 0};
  char byte;
  // End of stream, or a reset when the listener left bytes unread.
  closed = closed && poll(&ended, 1, 30000) == 1 && recv(fd, &byte, 1, 0) <= 0;
  close(fd);
  return closed;
}

TEST(AuthorizationListener, OnlyTheRightTokenCountsAndOnlyOnce) {
  detail::AuthorizationListener listener;
  ASSERT_TRUE(listener.active());
  ASSERT_EQ(listener.token().size(), 36u);
  std::atomic<int> calls{0};
  listener.start([&] { ++calls; });
  const std::vector<std::string> wrongTokens = {"\n", "wrong-token\n", listener.token().substr(1) + "\n",
                                                listener.token() + "x\n", std::string(300, 'a')};
  // The listener stops listening once a token counted: that each next connection is still
  // taken and closed shows that the one before did not count.
  for (const auto& wrong : wrongTokens) {
    ASSERT_TRUE(sendLineAndAwaitClose(listener.port(), wrong)) << "not taken and closed: " << wrong.substr(0, 40);
    EXPECT_EQ(calls.load(), 0);
  }
  ASSERT_TRUE(sendLineAndAwaitClose(listener.port(), listener.token() + "\r\n"))
      << "a wrong token counted: the listener took no more connections";
  for (int i = 0; i < 3000 && calls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(calls.load(), 1);
  // The listener is done with its one token: the same token again counts for nothing.
  sendLine(listener.port(), listener.token() + "\n");
  listener.stop();
  EXPECT_EQ(calls.load(), 1);
}

// The real root program, run as root (CI is root). Nothing here gets as far as dpkg.
class RootProgram : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    before = install_test::stagingFolders();
  }
  void TearDown() override {
    detail::setElevationProgramForTesting("");
    if (geteuid() != 0) return;
    for (const auto& path : install_test::stagingFoldersLeftBehind(before)) {
      ADD_FAILURE() << "staging directory left behind: " << path;
    }
  }
  std::string makePackage(const std::string& name, const std::string& content) {
    const auto path = dir / name;
    test_support::writeFile(path, content);
    return path.string();
  }
  TempDir dir;
  std::set<fs::path> before;
};

TEST_F(RootProgram, RefusesBadSourcesWithTheirStatus) {
  const std::string content(1000, 'p');
  const std::string md5 = "9d2d2fb3d4ff7ba3b97e2d22dab1d5d3";  // not the content's
  const std::string package = makePackage("p.deb", content);
  const std::string link = (dir / "link.deb").string();
  fs::create_symlink(package, link);
  const std::string socketPath = (dir / "socket.deb").string();
  const int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un unixAddress{};
  unixAddress.sun_family = AF_UNIX;
  socketPath.copy(unixAddress.sun_path, sizeof(unixAddress.sun_path) - 1);
  ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&unixAddress), sizeof(unixAddress)), 0);
  struct Case {
    std::string path;
    unsigned long long size;
    std::string md5;
    const char* tag;
    InstallCause cause;
  } cases[] = {
      {link, 1000, md5, "source-type (65)", InstallCause::SourceProblem},
      {(dir / "missing.deb").string(), 1000, md5, "source-type (65)", InstallCause::SourceProblem},
      {dir.str(), 1000, md5, "source-type (65)", InstallCause::SourceProblem},
      {socketPath, 1000, md5, "source-type (65)", InstallCause::SourceProblem},
      {"/dev/null", 1000, md5, "source-type (65)", InstallCause::SourceProblem},
      {package, 999, md5, "source-size-mismatch (65)", InstallCause::SourceProblem},
      {package, 1000, md5, "md5-mismatch (67)", InstallCause::Md5Mismatch},
  };
  for (const auto& c : cases) {
    const auto result = installVerifiedPackage(c.path, c.size, c.md5, {"Lumora Demo Signer"}, nullptr);
    EXPECT_EQ(result.outcome, InstallOutcome::Failed) << c.tag;
    EXPECT_TRUE(result.executed);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, std::string("Lumora installer validation failed: ") + c.tag);
    // The verdict travels as a value too, never read back out of the text.
    EXPECT_EQ(result.cause, c.cause) << c.tag;
    EXPECT_EQ(result.rootStatus, std::atoi(std::strchr(c.tag, '(') + 1)) << c.tag;
  }
  close(listening);
}

TEST_F(RootProgram, UnsignedPackageFailsTheSignatureStep) {
  const std::string content = "!<arch>\nnot really a package";
  const std::string package = makePackage("u.deb", content);
  // the content's real MD5, so the signature step is reached
  const auto result = installVerifiedPackage(package, content.size(), "71ca6fc375c28ddbb67482434730d3ce",
                                             {"Lumora Demo Signer"}, nullptr);
  EXPECT_EQ(result.outcome, InstallOutcome::Failed);
  EXPECT_EQ(result.output, "Lumora installer validation failed: signature-invalid (68)");
  EXPECT_EQ(result.cause, InstallCause::SignatureInvalid);
  EXPECT_EQ(result.rootStatus, 68);
}

TEST_F(RootProgram, DismissedPromptIsACancellation) {
  const auto standIn = dir / "pkexec-cancel";
  test_support::writeFile(standIn, "#!/bin/sh\nexit 126\n");
  fs::permissions(standIn, fs::perms::owner_all);
  detail::setElevationProgramForTesting(standIn.string());
  bool authorized = false;
  const auto result = installVerifiedPackage(makePackage("p.deb", "x"), 1, kMd5, {"S"}, [&] { authorized = true; });
  EXPECT_EQ(result.outcome, InstallOutcome::Cancelled);
  EXPECT_EQ(result.output, "User canceled. (-128)");
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.cause, InstallCause::Dismissed);
  EXPECT_EQ(result.rootStatus, -1);
  EXPECT_FALSE(authorized);
}

TEST_F(RootProgram, AuthorizationNoticeArrivesThroughTheElevationProgram) {
  // A stand-in that grants at once and runs what it was given, as pkexec would.
  const auto standIn = dir / "pkexec-grant";
  test_support::writeFile(standIn, "#!/bin/sh\nexec \"$@\"\n");
  fs::permissions(standIn, fs::perms::owner_all);
  detail::setElevationProgramForTesting(standIn.string());
  std::atomic<int> authorized{0};
  const auto result = installVerifiedPackage(makePackage("p.deb", "xyz"), 4, kMd5, {"S"}, [&] { ++authorized; });
  EXPECT_EQ(result.output, "Lumora installer validation failed: source-size-mismatch (65)");
  EXPECT_EQ(authorized.load(), 1);
}

}  // namespace

namespace {

// The signed demo package the build makes, installed into the throwaway copy of the machine.
class RootProgramWithPackage : public RootProgram {
 protected:
  void SetUp() override {
    LUMORA_SKIP_OUTSIDE_THROWAWAY_SYSTEM();
    RootProgram::SetUp();
    package = (dir / "lumora.deb").string();
    fs::copy_file(LUMORA_BINARY_DIR "/demo/lumora_1.0.0_all.deb", package);
    size = fs::file_size(package);
    std::ifstream in(package, std::ios::binary);
    md5 = MD5(in).toHex();
  }
  void TearDown() override {
    if (!test_support::insideThrowawaySystem()) return;
    RootProgram::TearDown();
    test_support::purgePackages({"lumora"});
  }
  std::string package;
  unsigned long long size = 0;
  std::string md5;
};

TEST_F(RootProgramWithPackage, InstallsAVerifiedPackageIntoTheRoot) {
  std::atomic<int> authorized{0};
  const auto result = installVerifiedPackage(package, size, md5, {"Someone Else", "LUMORA DEMO SIGNER"},
                                             [&] { ++authorized; });
  EXPECT_EQ(result.outcome, InstallOutcome::Installed) << result.output;
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.rootStatus, 0);
  EXPECT_EQ(result.cause, InstallCause::None);
  EXPECT_EQ(authorized.load(), 1);
  EXPECT_TRUE(fs::exists("/opt/lumora/bin/lumora"));
  EXPECT_EQ(test_support::packageState("lumora"), "ii 1.0.0");
}

TEST_F(RootProgramWithPackage, SignerOutsideTheListIsRefused) {
  const auto result = installVerifiedPackage(package, size, md5, {"Another Signer"}, nullptr);
  EXPECT_EQ(result.output, "Lumora installer validation failed: subject-mismatch (69)");
  EXPECT_EQ(result.cause, InstallCause::SignerNotAllowed);
  EXPECT_EQ(result.rootStatus, 69);
  EXPECT_FALSE(fs::exists("/opt/lumora"));
}

TEST_F(RootProgramWithPackage, SubjectsAreMatchedAsPlainText) {
  const fs::path marker = dir / "ran";
  const std::vector<std::string> subjects = {
      "$(touch " + marker.string() + ")", "`touch " + marker.string() + "`",
      "x'; touch " + marker.string() + "; echo '", "\"; touch " + marker.string() + "; \"", "*", ".*"};
  const auto result = installVerifiedPackage(package, size, md5, subjects, nullptr);
  EXPECT_EQ(result.output, "Lumora installer validation failed: subject-mismatch (69)");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists("/opt/lumora"));
}

// The front end refuses such subjects too; the root program must not rely on it. Each of these
// would otherwise let the genuine package through: a line break splits a subject into pieces
// that grep matches one by one, and an empty piece matches every line.
TEST_F(RootProgramWithPackage, ControlCharactersInASubjectAreRefusedByTheRootProgramItself) {
  CommandPlan plan;
  ASSERT_TRUE(buildVerifiedInstallCommand(package, size, md5, {"placeholder"}, plan));
  const std::vector<std::string> subjects = {"Someone Else\n",       "\nSomeone Else",   "Someone\nLumora",
                                             "Someone Else\r\n",    "Lumora Demo Signer\t",
                                             "Someone \x1b[0m Else", "Someone Else\x7f", "\x01"};
  // The root program run directly, as the elevation program would run it, no listener.
  auto run = [&](const std::string& subject, std::string& err) {
    std::vector<std::string> argv = {plan.executable};
    argv.insert(argv.end(), plan.arguments.begin(), plan.arguments.begin() + kPackagePath);
    argv.push_back("0");
    argv.insert(argv.end(), plan.arguments.begin() + kPackagePath, plan.arguments.begin() + kFirstSubject);
    argv.insert(argv.end(), {"Another Signer", subject});
    std::string out;
    int status = -1;
    EXPECT_TRUE(detail::runAndWait(argv, "\n", out, err, status));
    return status;
  };
  for (const std::string& subject : subjects) {
    SCOPED_TRACE(testing::PrintToString(subject));
    std::string err;
    EXPECT_EQ(run(subject, err), 64) << err;
    EXPECT_EQ(err, "Lumora installer validation failed: subject-control-character\n");
    EXPECT_FALSE(fs::exists("/opt/lumora"));
  }
  // Plain subjects get as far as the subject rule: only the control character was refused.
  std::string err;
  EXPECT_EQ(run("Someone Else", err), 69) << err;
  EXPECT_EQ(err, "Lumora installer validation failed: subject-mismatch\n");
}

// The split the caller names is only a reading: anywhere but right before the signature member
// the check refuses the package, and a split that is no offset within it is refused at once.
TEST_F(RootProgramWithPackage, ASplitAnywhereButAtTheSignatureFailsTheCheck) {
  CommandPlan plan;
  ASSERT_TRUE(buildVerifiedInstallCommand(package, size, md5, {"Another Signer"}, plan));
  const unsigned long long split = std::stoull(plan.arguments[kSignedLength]);
  ASSERT_LT(split, size);
  const struct {
    std::string split;
    int status;
  } rows[] = {
      {std::to_string(split), 69},  // the check passes; only the subject is wrong
      {"0", 68},
      {"8", 68},
      {std::to_string(split - 1), 68},
      {std::to_string(split + 1), 68},
      {std::to_string(size), 68},
      {std::to_string(size + 1), 64},
      {"", 64},
      {"-1", 64},
      {"12x", 64},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.split);
    std::vector<std::string> argv = {plan.executable};
    argv.insert(argv.end(), plan.arguments.begin(), plan.arguments.begin() + kPackagePath);
    argv.push_back("0");
    argv.insert(argv.end(), plan.arguments.begin() + kPackagePath, plan.arguments.end());
    argv[1 + kSignedLength + 1] = row.split;  // after the executable and the port
    std::string out, err;
    int status = -1;
    EXPECT_TRUE(detail::runAndWait(argv, "\n", out, err, status));
    EXPECT_EQ(status, row.status) << err;
    EXPECT_FALSE(fs::exists("/opt/lumora"));
  }
}

TEST_F(RootProgramWithPackage, WrongSizeAndMd5AreRefusedBeforeDpkg) {
  std::string wrongMd5 = md5;
  wrongMd5[0] = wrongMd5[0] == '0' ? '1' : '0';
  EXPECT_EQ(installVerifiedPackage(package, size + 1, md5, {"Lumora Demo Signer"}, nullptr).output,
            "Lumora installer validation failed: source-size-mismatch (65)");
  EXPECT_EQ(installVerifiedPackage(package, size, wrongMd5, {"Lumora Demo Signer"}, nullptr).output,
            "Lumora installer validation failed: md5-mismatch (67)");
  EXPECT_FALSE(fs::exists("/opt/lumora"));
}

// Another install root is the root of a complete system, entered with chroot: here the copy
// itself, seen at a second place. The plan asks apt of that system and the root program
// installs inside it, as into /.
TEST_F(RootProgramWithPackage, AnotherInstallRootIsEnteredAsACompleteSystem) {
  const fs::path other = "/srv/lumora-other-root";
  fs::create_directories(other);
  ASSERT_EQ(mount("/", other.c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0) << std::strerror(errno);
  test_settings::set(build_settings::Setting::InstallRoot, other.string());

  const auto before = package_plan::make(other.string(), package);
  EXPECT_TRUE(before.made);
  EXPECT_EQ(before.cause, InstallCause::None);
  EXPECT_EQ(before.replacedVersion, "");
  const auto result = installVerifiedPackage(package, size, md5, {"Lumora Demo Signer"}, nullptr);
  EXPECT_EQ(result.outcome, InstallOutcome::Installed) << result.errorText;
  EXPECT_EQ(test_support::packageState("lumora"), "ii 1.0.0");
  EXPECT_TRUE(fs::exists("/opt/lumora/bin/lumora"));
  EXPECT_EQ(package_plan::make(other.string(), package).replacedVersion, "1.0.0");
  // Nothing of the run is left in that system's /tmp.
  for (const auto& entry : fs::directory_iterator(other / "tmp")) {
    EXPECT_EQ(entry.path().filename().string().rfind("lumora-install.", 0), std::string::npos) << entry.path();
  }
  umount2(other.c_str(), MNT_DETACH);
}

}  // namespace
