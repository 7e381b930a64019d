// The two package checks: the in-process check that the downloader runs on the user's file,
// and the check routine that the root program runs on its own staged copy. One table of
// packages gives the same verdict from both; then kills, overlaps and planted folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fs/file_helper.h"
#include "install/process_helper.h"
#include "support/log_capture.h"
#include "support/pki.h"
#include "support/settings_override.h"
#include "support/temp_dir.h"
#include "utils/string_helper.h"
#include "verify/deb_archive.h"
#include "verify/package_check.h"
#include "verify/package_signature.h"
#include "verify_support.h"

namespace {

namespace fs = std::filesystem;
using package_signature::Status;
using test_support::pkiFile;

using namespace verify_test;
const uid_t kNobody = 65534;

// What a file looks like from outside. The change time cannot be set back, so an unchanged
// one shows that nothing wrote to the file, not even to put it back as it was.
struct Snapshot {
  std::string bytes;
  long long mtimeNs = 0;
  long long ctimeNs = 0;
};

Snapshot snapshot(const std::string& path) {
  struct stat info {};
  stat(path.c_str(), &info);
  return {test_support::readFile(path), info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec,
          info.st_ctim.tv_sec * 1000000000LL + info.st_ctim.tv_nsec};
}

void expectUntouched(const Snapshot& before, const std::string& path) {
  const Snapshot after = snapshot(path);
  EXPECT_TRUE(before.bytes == after.bytes) << path << ": bytes changed";
  EXPECT_EQ(before.mtimeNs, after.mtimeNs) << path << ": modification time changed";
  EXPECT_EQ(before.ctimeNs, after.ctimeNs) << path << ": written to";
}

// The root program's subject rule over the routine's output: subjects in order, an empty one
// ends the search unmatched, otherwise the first that occurs in the output, ignoring case.
bool rootSubjectRule(const std::string& output, const std::vector<std::string>& subjects) {
  for (const std::string& subject : subjects) {
    if (subject.empty()) return false;
    if (string_helper::toLower(output).find(string_helper::toLower(subject)) != std::string::npos) return true;
  }
  return false;
}

class PackageChecks : public verify_test::SignedPackageFixture {
 protected:

  // A copy in a folder of its own that nobody else may enter, in one piece.
  std::string stage(const std::string& path) {
    const fs::path folder = dir_ / ("staging-" + std::to_string(++staged_));
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all);
    const fs::path copy = folder / "Lumora_Installer.deb";
    fs::copy_file(path, copy);
    fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write);
    return copy.string();
  }

  // A copy split in two at `at`, or where the root program's copier splits it: before the last
  // member of an archive whose headers lead to its end, else not at all (an empty second file).
  struct Split {
    std::string head, member;
  };
  Split stageSplit(const std::string& path, std::uint64_t at = UINT64_MAX) {
    const std::string bytes = test_support::readFile(path);
    if (at == UINT64_MAX) {
      at = bytes.size();
      deb_archive::Archive archive;
      std::string error;
      if (deb_archive::read(path, archive, error) == deb_archive::Problem::None && !archive.members.empty()) {
        at = archive.members.back().headerOffset;
      }
    }
    Split split{stage(path), ""};
    split.member = (fs::path(split.head).parent_path() / "signature.member").string();
    test_support::writeFile(split.head, bytes.substr(0, at));
    test_support::writeFile(split.member, bytes.substr(at));
    return split;
  }

  int routine(const std::string& path, std::string& output, const std::string& member = {}) {
    int exitCode = -1;
    EXPECT_TRUE(package_check::run(anchors_, path, output, exitCode, member));
    return exitCode;
  }

  int staged_ = 0;
};

// ---------------------------------------------------------------------------------------------
// One table, both checks.

struct Row {
  const char* name;
  std::string (*prepare)(const Packages&);
  std::vector<std::string> subjects;
  bool valid;         // after the subject rule
  Status status;      // of both checks
  const char* where;  // in the in-process reason and the routine's output; for a valid
                      // package, in the subject lines
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

const char* const kSigningExtensions =
    "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n";

std::string good(const Packages& p) { return p.copyOfSigned("good.deb"); }

std::string signedByOpenssl(const Packages& p) {
  return p.signedWith("openssl.deb", {verify_test::pkiSigner("signer")});
}

std::string otherCa(const Packages& p) {
  const std::string path = (p.dir / "other-ca.deb").string();
  verify_test::signDeb(p.unsignedDeb, path, "other-signer");
  return path;
}


std::string signatureCutShort(const Packages& p) {
  const std::string path = p.copyOfSigned("cut-short.deb");
  verify_test::truncateTo(path, fs::file_size(path) - 100);
  return path;
}

// A consistent archive whose signature member lost its last bytes.
std::string signatureDerCut(const Packages& p) {
  deb_archive::Archive archive;
  std::string error;
  EXPECT_EQ(deb_archive::Problem::None, deb_archive::read(p.signedDeb, archive, error));
  const std::string bytes = test_support::readFile(p.signedDeb);
  const deb_archive::Member& sig = *archive.signature();
  std::string der = bytes.substr(sig.dataOffset, sig.size - 10);
  std::string rebuilt = bytes.substr(0, sig.headerOffset) + deb_archive::memberHeader("_signature.p7s", der.size()) + der;
  if (der.size() % 2) rebuilt += '\n';
  const std::string path = (p.dir / "der-cut.deb").string();
  test_support::writeFile(path, rebuilt);
  return path;
}





// A web server's certificate under the package CA, named so that it contains the signer.
std::string webCertificate(const Packages& p) {
  const auto web = p.issue("web", std::string(kSigner) + " Web Server",
                           "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                           "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:signer.lumora.test\n");
  return p.signedWith("web.deb", {web});
}

std::string caAsSigner(const Packages& p) { return p.signedWith("ca.deb", {verify_test::pkiSigner("pkg-ca")}); }

std::string keyCertSignWithoutCaFlag(const Packages& p) {
  const auto issuer = p.issue("issuer", kSigner,
                              "keyUsage=critical,digitalSignature,keyCertSign\nextendedKeyUsage=codeSigning\n");
  return p.signedWith("issuer.deb", {issuer});
}

std::string anyExtendedKeyUsage(const Packages& p) {
  const auto any = p.issue("any", kSigner,
                           "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                           "extendedKeyUsage=anyExtendedKeyUsage\n");
  return p.signedWith("any.deb", {any});
}

std::string withoutDigitalSignature(const Packages& p) {
  const auto cert = p.issue("no-ds", kSigner,
                            "basicConstraints=CA:FALSE\nkeyUsage=critical,nonRepudiation\n"
                            "extendedKeyUsage=codeSigning\n");
  return p.signedWith("no-ds.deb", {cert});
}

// Key usage is optional; the code-signing purpose is not.
std::string codeSigningWithoutKeyUsage(const Packages& p) {
  const auto cert = p.issue("no-ku", "Lumora Plain Signer", "basicConstraints=CA:FALSE\nextendedKeyUsage=codeSigning\n");
  return p.signedWith("no-ku.deb", {cert});
}

std::string twoSigners(const Packages& p) {
  const auto second = p.issue("second", "Lumora Second Signer", kSigningExtensions);
  return p.signedWith("two.deb", {verify_test::pkiSigner("signer"), second});
}

std::string attachedSignature(const Packages& p) {
  return p.signedWith("attached.deb", {verify_test::pkiSigner("signer")}, true);
}

class SignerTable : public PackageChecks, public ::testing::WithParamInterface<Row> {};

TEST_P(SignerTable, BothChecksGiveTheSameVerdict) {
  const Row& row = GetParam();
  test_support::LogCapture log;
  const std::string path = row.prepare(packages_);
  const Snapshot before = snapshot(path);

  const package_signature::Verdict inProcess = package_signature::check(anchors_, path);
  EXPECT_EQ(row.status, inProcess.status) << inProcess.reason;
  const std::string inProcessText =
      inProcess.status == Status::Valid ? package_signature::subjectLines(inProcess) : inProcess.reason;
  EXPECT_NE(std::string::npos, inProcessText.find(row.where)) << inProcessText;
  EXPECT_EQ(row.valid, file_helper::isVaildSignature(path, row.subjects,
                                                     file_helper::SignatureVerificationMode::SecurityFramework));
  expectUntouched(before, path);

  // The routine on the package in one piece, and split as the root program stages it.
  const Split split = stageSplit(path);
  for (const std::string& member : {std::string(), split.member}) {
    std::string output;
    const int exitCode = routine(member.empty() ? stage(path) : split.head, output, member);
    EXPECT_EQ(static_cast<int>(row.status), exitCode) << member << ": " << output;
    EXPECT_NE(std::string::npos, output.find(row.where)) << member << ": " << output;
    EXPECT_EQ(row.valid, exitCode == 0 && rootSubjectRule(output, row.subjects)) << member;
    if (row.status == Status::Valid) {
      EXPECT_EQ(package_signature::subjectLines(inProcess), output) << member;
    }
  }

  const std::string text = log.text();
  if (row.status == Status::Valid) {
    EXPECT_NE(std::string::npos, text.find(std::string("pkgutil CN matched: ") + (row.valid ? "1" : "0")));
  } else {
    EXPECT_NE(std::string::npos, text.find("pkgutil reported signature invalid or unsigned (code " +
                                           std::to_string(static_cast<int>(row.status)) + ")"));
    EXPECT_NE(std::string::npos, text.find("isVaildSignature: package check: " + inProcess.reason));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SignerTable,
    ::testing::Values(
        Row{"Good", good, {kSigner}, true, Status::Valid, kLeafLine},
        Row{"SubjectInOtherLetterCase", good, {"lUMORA demo SIGNER"}, true, Status::Valid, kCaLine},
        Row{"SecondSubjectMatches", good, {"Nobody", kSigner}, true, Status::Valid, kLeafLine},
        Row{"SubjectInsideALongerLine", good, {"Demo Signer"}, true, Status::Valid, kLeafLine},
        Row{"SignedByTheOpensslTool", signedByOpenssl, {kSigner}, true, Status::Valid, kLeafLine},
        Row{"CodeSigningWithoutKeyUsage", codeSigningWithoutKeyUsage, {"Lumora Plain Signer"}, true, Status::Valid,
            "CN=Lumora Plain Signer"},
        Row{"WrongSubject", good, {"Someone Else"}, false, Status::Valid, kLeafLine},
        Row{"OnlyEmptySubjects", good, {"", ""}, false, Status::Valid, kLeafLine},
        Row{"OtherCa", otherCa, {kSigner}, false, Status::Invalid, "untrusted signer"},
        Row{"Tampered", dataTarChanged, {kSigner}, false, Status::Invalid, "bad signature"},
        Row{"SignatureDerCut", signatureDerCut, {kSigner}, false, Status::Invalid, "bad signature"},
        Row{"WebCertificate", webCertificate, {kSigner}, false, Status::Invalid,
            "untrusted signer: no code-signing extended key usage"},
        Row{"CaAsSigner", caAsSigner, {"Lumora Development Package CA"}, false, Status::Invalid,
            "untrusted signer: a CA certificate cannot sign"},
        Row{"KeyCertSignWithoutCaFlag", keyCertSignWithoutCaFlag, {kSigner}, false, Status::Invalid,
            "untrusted signer: a CA certificate cannot sign"},
        Row{"AnyExtendedKeyUsage", anyExtendedKeyUsage, {kSigner}, false, Status::Invalid,
            "untrusted signer: no code-signing extended key usage"},
        Row{"KeyUsageWithoutDigitalSignature", withoutDigitalSignature, {kSigner}, false, Status::Invalid,
            "untrusted signer: key usage lacks digitalSignature"},
        Row{"TwoSigners", twoSigners, {kSigner}, false, Status::Invalid, "bad signature: not exactly one signer"},
        Row{"AttachedSignature", attachedSignature, {kSigner}, false, Status::Invalid,
            "bad signature: signature is not detached"},
        Row{"Unsigned", unsignedPackage, {kSigner}, false, Status::NotSignedPackage, "no signature"},
        Row{"DataAfterSignature", junkAfterSignature, {kSigner}, false, Status::NotSignedPackage,
            "data after the signature"},
        Row{"SignatureMemberCutShort", signatureCutShort, {kSigner}, false, Status::NotSignedPackage, "cut short"},
        Row{"NotAnArArchive", notAnArchive, {kSigner}, false, Status::NotSignedPackage, "not an ar archive"},
        Row{"EmptyArArchive", emptyArchive, {kSigner}, false, Status::NotSignedPackage,
            "not a Debian package: no members"}),
    [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------------------------
// The routine only reads, even a private copy that it could write.

TEST_F(PackageChecks, RoutineOnlyReadsAPrivateCopy) {
  const std::string whole = stage(packages_.signedDeb);
  const Split split = stageSplit(packages_.signedDeb);
  const Snapshot before[] = {snapshot(whole), snapshot(split.head), snapshot(split.member)};
  std::string output;
  EXPECT_EQ(0, routine(whole, output)) << output;
  EXPECT_EQ(std::string(kLeafLine) + "\n" + kCaLine + "\n", output);
  EXPECT_EQ(0, routine(split.head, output, split.member)) << output;
  EXPECT_EQ(std::string(kLeafLine) + "\n" + kCaLine + "\n", output);
  expectUntouched(before[0], whole);
  expectUntouched(before[1], split.head);
  expectUntouched(before[2], split.member);
}

// A package split elsewhere than before its signature member: the same archive rules over the
// two files together, and no verdict on a signature that was not read where it lies.
struct SplitRow {
  const char* name;
  bool junkAfter;
  std::int64_t shift;  // from the signature member's header
  int status;
  const char* where;
};

void PrintTo(const SplitRow& row, std::ostream* os) { *os << row.name; }

class SplitPlaces : public PackageChecks, public ::testing::WithParamInterface<SplitRow> {};

TEST_P(SplitPlaces, OnlyASplitAtTheSignatureMemberIsChecked) {
  const SplitRow& row = GetParam();
  std::string path = packages_.signedDeb;
  if (row.junkAfter) path = junkAfterSignature(packages_);
  deb_archive::Archive archive;
  std::string error;
  deb_archive::read(packages_.signedDeb, archive, error);
  ASSERT_NE(nullptr, archive.signature()) << error;
  const Split split = stageSplit(path, archive.signature()->headerOffset + row.shift);
  std::string output;
  EXPECT_EQ(row.status, routine(split.head, output, split.member)) << output;
  EXPECT_NE(std::string::npos, output.find(row.where)) << output;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SplitPlaces,
    ::testing::Values(SplitRow{"AtTheSignatureMember", false, 0, 0, kLeafLine},
                      SplitRow{"OneByteEarly", false, -1, 3, "not split at its signature member"},
                      SplitRow{"InsideTheHeader", false, 30, 3, "not split at its signature member"},
                      SplitRow{"InsideTheSignature", false, 100, 3, "not split at its signature member"},
                      SplitRow{"AtTheSignatureWithDataAfterIt", true, 0, 2, "data after the signature"},
                      SplitRow{"EarlyWithDataAfterTheSignature", true, -1, 2, "data after the signature"}),
    [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------------------------
// What the in-process check opens, and how.

// Runs `body` in a child process, as `uid` when it is not 0, for at most `seconds`; its exit
// status, or 128 + the signal that ended it.
int inChild(const std::function<int()>& body, uid_t uid = 0, unsigned seconds = 20) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(seconds);
    if (uid != 0 && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)) {
      _exit(120);
    }
    _exit(body());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(PackageChecks, InProcessCheckReadsAFileItCannotWrite) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to act as another user";
  }
  fs::permissions(dir_.path(), fs::perms(0755));
  fs::permissions(packages_.signedDeb, fs::perms(0444));
  const Snapshot before = snapshot(packages_.signedDeb);
  const int status = inChild(
      [&] { return static_cast<int>(package_signature::check(anchors_, packages_.signedDeb).status); }, kNobody);
  EXPECT_EQ(0, status);
  expectUntouched(before, packages_.signedDeb);
}

TEST_F(PackageChecks, NamesThatAreNotRegularFilesAreRefusedAtOnce) {
  const std::string link = (dir_ / "link.deb").string();
  ASSERT_EQ(0, symlink(packages_.signedDeb.c_str(), link.c_str()));
  const std::string fifo = (dir_ / "fifo.deb").string();
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  for (const std::string& path : {link, fifo, dir_.str()}) {
    const int status = inChild([&] {
      const package_signature::Verdict verdict = package_signature::check(anchors_, path);
      return verdict.reason == "not a Debian package: not a regular file" ? static_cast<int>(verdict.status) : 100;
    });
    EXPECT_EQ(static_cast<int>(Status::NotSignedPackage), status) << path;
    std::string output;
    EXPECT_EQ(2, routine(path, output)) << path << ": " << output;
  }
}

// ---------------------------------------------------------------------------------------------
// Checks at once.

TEST_F(PackageChecks, InProcessChecksAtOnceAgree) {
  const std::string bad = dataTarChanged(packages_);
  const Snapshot goodBefore = snapshot(packages_.signedDeb);
  const Snapshot badBefore = snapshot(bad);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 25; ++round) {
        const bool pickGood = (round + t) % 2 == 0;
        const package_signature::Verdict verdict =
            package_signature::check(anchors_, pickGood ? packages_.signedDeb : bad);
        if (verdict.status != (pickGood ? Status::Valid : Status::Invalid)) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, wrong.load());
  expectUntouched(goodBefore, packages_.signedDeb);
  expectUntouched(badBefore, bad);
}

// Two routines on one private copy, a routine on a shared file and the in-process check, all
// at once. Each routine's sweep meets the other's scratch folder in use.
TEST_F(PackageChecks, RoutinesAtOnceAgree) {
  const std::string staged = stage(packages_.signedDeb);
  const fs::path shared = dir_ / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms(0755));
  const std::string sharedPackage = (shared / "LumoraInstaller.deb").string();
  fs::copy_file(packages_.signedDeb, sharedPackage);
  const Snapshot stagedBefore = snapshot(staged);
  const Snapshot sharedBefore = snapshot(sharedPackage);

  std::atomic<int> wrong{0};
  auto routineRounds = [&](const std::string& path) {
    for (int round = 0; round < 3; ++round) {
      std::string output;
      int exitCode = -1;
      if (!package_check::run(anchors_, path, output, exitCode) || exitCode != 0 ||
          output != std::string(kLeafLine) + "\n" + kCaLine + "\n") {
        ++wrong;
      }
    }
  };
  std::thread first(routineRounds, staged);
  std::thread second(routineRounds, staged);
  std::thread third(routineRounds, sharedPackage);
  for (int round = 0; round < 10; ++round) {
    if (package_signature::check(anchors_, sharedPackage).status != Status::Valid) ++wrong;
  }
  first.join();
  second.join();
  third.join();
  EXPECT_EQ(0, wrong.load());
  expectUntouched(stagedBefore, staged);
  expectUntouched(sharedBefore, sharedPackage);
}

// ---------------------------------------------------------------------------------------------
// Kills and scratch folders.

// A folder only this process's user may enter, as the root program's staging folder is.
fs::path makeScratch(const fs::path& where) {
  fs::create_directory(where);
  fs::permissions(where, fs::perms::owner_all);
  return where;
}

std::set<std::string> entriesOf(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.insert(entry.path().filename().string());
  return names;
}

// The routine's scratch folder once it has made one in `scratch`; empty before.
std::string madeScratch(const fs::path& scratch) {
  for (const std::string& name : entriesOf(scratch)) {
    if (name.rfind("lumora-check.", 0) == 0) return (scratch / name).string();
  }
  return {};
}

// The routine in a process group of its own, killed outright after `delay`, or, with
// `inScratch`, as soon as it has made its scratch folder (within ten seconds). Returns that
// folder.
std::string killRoutine(const fs::path& scratch, const std::string& anchorsFile, const std::string& package,
                        std::chrono::microseconds delay, bool inScratch = false) {
  const std::string& text = package_check::text();
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl("/bin/sh", "sh", "-c", text.c_str(), "--", scratch.c_str(), anchorsFile.c_str(), package.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0) return {};
  setpgid(pid, pid);
  std::string folder;
  if (inScratch) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (folder.empty() && std::chrono::steady_clock::now() < until) {
      folder = madeScratch(scratch);
      if (folder.empty()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  } else {
    std::this_thread::sleep_for(delay);
  }
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return folder;
}

// Every file a routine writes is in the scratch folder its caller gave: a kill at any moment
// leaves at most a "lumora-check.*" folder there, for the caller to remove, and a run that ends
// leaves the folder as it found it.
TEST_F(PackageChecks, KilledChecksLeaveThePackageAndWriteOnlyInTheirScratchFolder) {
  const std::string anchorsFile = (dir_ / "anchors.pem").string();
  test_support::writeFile(anchorsFile, anchors_);
  const fs::path shared = dir_ / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms(0755));
  const std::string sharedPackage = (shared / "LumoraInstaller.deb").string();
  fs::copy_file(packages_.signedDeb, sharedPackage);
  const Snapshot sharedBefore = snapshot(sharedPackage);
  const fs::path scratch = makeScratch(dir_ / "scratch");
  const std::set<std::string> work = entriesOf(dir_.path());

  // Kills spread over the length of one whole run, from before its first step to its last.
  const auto start = std::chrono::steady_clock::now();
  std::string output;
  ASSERT_EQ(0, routine(stage(packages_.signedDeb), output)) << output;
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);

  constexpr int kKills = 8;
  for (int k = 0; k < kKills; ++k) {
    const auto delay = whole * k / kKills;
    const bool privateCopy = k % 2 == 0;
    killRoutine(scratch, anchorsFile, privateCopy ? stage(packages_.signedDeb) : sharedPackage, delay);
    expectUntouched(sharedBefore, sharedPackage);

    // The in-process check, killed at a moment of its own run.
    const pid_t pid = fork();
    if (pid == 0) _exit(static_cast<int>(package_signature::check(anchors_, sharedPackage).status));
    std::this_thread::sleep_for(std::chrono::microseconds(100 * k));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    expectUntouched(sharedBefore, sharedPackage);
  }
  // And once for certain while it works in its scratch folder.
  const std::string killedInScratch = killRoutine(scratch, anchorsFile, sharedPackage, {}, true);
  ASSERT_FALSE(killedInScratch.empty()) << "the routine never made a scratch folder";
  expectUntouched(sharedBefore, sharedPackage);

  for (const std::string& name : entriesOf(scratch)) {
    EXPECT_EQ(name.rfind("lumora-check.", 0), 0u) << name << " in the scratch folder";
  }
  // A whole run beside what the killed ones left takes away only its own folder.
  const std::set<std::string> left = entriesOf(scratch);
  std::string completed;
  int exitCode = -1;
  ASSERT_TRUE(process_helper::ExecuteProcessWithOutput(
      "/bin/sh", {"-c", package_check::text(), "--", scratch.string(), anchorsFile, sharedPackage}, completed,
      exitCode));
  EXPECT_EQ(0, exitCode) << completed;
  EXPECT_EQ(entriesOf(scratch), left);
  // Nothing was made beside the scratch folder, whatever the moment of the kill.
  std::set<std::string> now = entriesOf(dir_.path());
  for (const std::string& name : work) now.erase(name);
  for (const std::string& name : now) {
    EXPECT_EQ(name.rfind("staging-", 0), 0u) << name << " was made outside the scratch folder";
  }
  expectUntouched(sharedBefore, sharedPackage);
}

// A scratch folder that is not the caller's alone is refused before anything is made in it.
TEST_F(PackageChecks, ScratchFolderMustBeTheCallersAlone) {
  const std::string anchorsFile = (dir_ / "anchors.pem").string();
  test_support::writeFile(anchorsFile, anchors_);
  const std::string staged = stage(packages_.signedDeb);
  const fs::path privateFolder = makeScratch(dir_ / "private");
  struct Case {
    const char* what;
    std::function<fs::path()> make;
    int status;
  } cases[] = {
      {"private folder", [&] { return makeScratch(dir_ / "ok"); }, 0},
      {"link to a private folder", [&] {
         fs::create_directory_symlink(privateFolder, dir_ / "link");
         return dir_ / "link";
       }, 0},
      {"relative path", [&] { return fs::relative(makeScratch(dir_ / "relative")); }, 0},
      {"missing", [&] { return dir_ / "missing"; }, 3},
      {"a file", [&] {
         test_support::writeFile(dir_ / "file", "");
         return dir_ / "file";
       }, 3},
      {"others may enter", [&] {
         fs::create_directory(dir_ / "open");
         fs::permissions(dir_ / "open", fs::perms(0755));
         return dir_ / "open";
       }, 3},
      {"others may write", [&] {
         fs::create_directory(dir_ / "shared-tmp");
         fs::permissions(dir_ / "shared-tmp", fs::perms(01777));
         return dir_ / "shared-tmp";
       }, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path scratch = c.make();
    std::string output;
    int exitCode = -1;
    ASSERT_TRUE(process_helper::ExecuteProcessWithOutput(
        "/bin/sh", {"-c", package_check::text(), "--", scratch.string(), anchorsFile, staged}, output, exitCode));
    EXPECT_EQ(c.status, exitCode) << output;
    if (c.status != 0) {
      EXPECT_NE(std::string::npos, output.find("scratch folder")) << output;
    }
    std::error_code ec;
    if (fs::is_directory(scratch, ec)) {
      EXPECT_TRUE(entriesOf(scratch).empty()) << "the routine left something in " << scratch;
    }
  }
  if (geteuid() == 0) {
    // Another user's folder, even one only they may enter.
    const fs::path others = makeScratch(dir_ / "others");
    ASSERT_EQ(0, chown(others.c_str(), kNobody, kNobody));
    std::string output;
    int exitCode = -1;
    ASSERT_TRUE(process_helper::ExecuteProcessWithOutput(
        "/bin/sh", {"-c", package_check::text(), "--", others.string(), anchorsFile, staged}, output, exitCode));
    EXPECT_EQ(3, exitCode) << output;
    EXPECT_TRUE(entriesOf(others).empty());
  }
}

// Folders in /tmp that look like check folders of old, stale or in use, of root or of others,
// or a link at such a name: a check (as root here) never looks at them, let alone removes,
// locks or follows one.
TEST_F(PackageChecks, SharedTemporaryCheckFoldersAreNeverTouched) {
  auto plant = [](const char* kind) {
    std::string path = std::string("/tmp/lumora-check.") + kind + "XXXXXX";
    EXPECT_NE(nullptr, mkdtemp(path.data()));
    test_support::writeFile(fs::path(path) / "tail", "left by a killed check");
    return path;
  };
  const std::string stale = plant("stale");
  const std::string others = plant("others");
  if (geteuid() == 0) {
    ASSERT_EQ(0, chown(others.c_str(), kNobody, kNobody));
  }
  const fs::path target = dir_ / "target";
  fs::create_directory(target);
  std::string link = "/tmp/lumora-check.linkXXXXXX";
  const int placeholder = mkstemp(link.data());
  ASSERT_GE(placeholder, 0);
  close(placeholder);
  fs::remove(link);
  fs::create_symlink(target / "created-through-the-link", link);
  const Snapshot staleBefore = snapshot(fs::path(stale) / "tail");

  std::string output;
  EXPECT_EQ(0, routine(stage(packages_.signedDeb), output)) << output;
  expectUntouched(staleBefore, (fs::path(stale) / "tail").string());
  EXPECT_TRUE(fs::exists(fs::path(others) / "tail"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_FALSE(fs::exists(fs::symlink_status(target / "created-through-the-link")));

  fs::remove_all(stale);
  fs::remove_all(others);
  fs::remove(link);
}

}  // namespace
