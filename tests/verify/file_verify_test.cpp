#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "fs/file_helper.h"
#include "support/file_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "verify/md5.h"
#include "verify_support.h"

namespace {

const std::string kContent = "The quick brown fox jumps over the lazy dog";
const std::string kMd5 = "9e107d9d372bb6826bd81d3542a419d6";

struct SameFileCase {
  const char* name;
  long long sizeDelta;  // added to the real size
  std::string md5;
  bool expected;
  std::string logLine;  // expected in the log
};

void PrintTo(const SameFileCase& c, std::ostream* os) { *os << c.name; }

class SameFile : public ::testing::TestWithParam<SameFileCase> {};

TEST_P(SameFile, ChecksSizeThenMd5) {
  const SameFileCase& c = GetParam();
  test_support::LogCapture log;
  test_support::TempDir dir;
  test_support::writeFile(dir / "file", kContent);
  const unsigned long long size = static_cast<unsigned long long>(static_cast<long long>(kContent.size()) + c.sizeDelta);
  EXPECT_EQ(c.expected, file_helper::is_same_file((dir / "file").string(), size, c.md5));
  EXPECT_NE(std::string::npos, log.text().find(c.logLine));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SameFile,
    ::testing::Values(
        SameFileCase{"Match", 0, kMd5, true, "current file md5:" + kMd5},
        SameFileCase{"UpperCaseExpected", 0, "9E107D9D372BB6826BD81D3542A419D6", true, "file_size:43"},
        SameFileCase{"OtherDigest", 0, "0e107d9d372bb6826bd81d3542a419d6", false, "file md5 not match"},
        SameFileCase{"ShortDigest", 0, kMd5.substr(1), false, "file md5 size not match"},
        SameFileCase{"EmptyDigest", 0, "", false, "file_exists=1, expected_md5="},
        SameFileCase{"OneByteLess", -1, kMd5, false, "file size not match"},
        SameFileCase{"OneByteMore", 1, kMd5, false, "expected_size=44, file_size=43"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(SameFileMissing, FailsWithFirstLine) {
  test_support::LogCapture log;
  test_support::TempDir dir;
  EXPECT_FALSE(file_helper::is_same_file((dir / "nothing").string(), 1, kMd5));
  EXPECT_FALSE(file_helper::is_same_file("", 1, kMd5));
  EXPECT_NE(std::string::npos, log.text().find("file_exists=0"));
}

// Hundreds of GiB of holes: hashing them would run far past the test's time limit, so passing
// at all shows that a size mismatch is decided before any byte is read.
TEST(SameFileSizeMismatch, IsRejectedWithoutHashing) {
  test_support::LogCapture log;
  test_support::TempDir dir;
  const std::string path = (dir / "sparse").string();
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  off_t size = 0;
  for (const off_t candidate : {static_cast<off_t>(256) << 30, static_cast<off_t>(16) << 30}) {
    if (ftruncate(fd, candidate) == 0) {
      size = candidate;
      break;
    }
  }
  close(fd);
  ASSERT_GT(size, 0) << "the file system takes no large sparse file";
  EXPECT_FALSE(file_helper::is_same_file(path, static_cast<unsigned long long>(size) - 1, kMd5));
  const std::string text = log.text();
  EXPECT_NE(std::string::npos, text.find("file size not match"));
  EXPECT_EQ(std::string::npos, text.find("current file md5"));
}

TEST(FileSize, ReportsStatSizeOrZero) {
  test_support::TempDir dir;
  test_support::writeFile(dir / "empty", "");
  test_support::writeFile(dir / "some", kContent);
  EXPECT_EQ(0u, file_helper::getFileSize((dir / "missing").string()));
  EXPECT_EQ(0u, file_helper::getFileSize((dir / "empty").string()));
  EXPECT_EQ(kContent.size(), file_helper::getFileSize((dir / "some").string()));
}

}  // namespace

namespace {

// A second check of an unchanged file is answered from the first; any write in between
// (same size, other bytes) makes it read the file again.
TEST(SameFileAgain, TrustsOnlyAnUnchangedFile) {
  test_support::LogCapture log;
  test_support::TempDir dir;
  const std::string path = (dir / "p.deb").string();
  test_support::writeFile(path, kContent);
  // Written long ago, as the file knows it: the write below surely gives it another time.
  const timespec longAgo[2] = {{946684800, 0}, {946684800, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), longAgo, 0), 0);
  EXPECT_TRUE(file_helper::is_same_file(path, kContent.size(), kMd5));
  EXPECT_TRUE(file_helper::is_same_file(path, kContent.size(), "9E107D9D372BB6826BD81D3542A419D6"));
  std::string changed = kContent;
  changed[0] = 't';
  test_support::writeFile(path, changed);
  EXPECT_FALSE(file_helper::is_same_file(path, kContent.size(), kMd5));
  EXPECT_FALSE(file_helper::is_same_file(path, kContent.size(), "00000000000000000000000000000000"));
  const std::string text = log.text();
  EXPECT_NE(text.find("unchanged since its digest was taken"), std::string::npos);
  EXPECT_NE(text.find("file md5 not match"), std::string::npos);
}

// A file written the way the transports write it: through one descriptor, the digest
// remembered right after the last write.
struct WrittenFile {
  std::string path;
  int fd = -1;
  WrittenFile(const std::string& where, const std::string& content) : path(where) {
    fd = file_helper::openPackageFile(path, file_helper::PackageFileAccess::Fresh);
    if (fd >= 0 && write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
      close(fd);
      fd = -1;
    }
  }
  ~WrittenFile() {
    if (fd >= 0) close(fd);
  }
};

unsigned long long readDuring(const std::function<void()>& action) {
  const unsigned long long before = file_helper::packageBytesRead();
  action();
  return file_helper::packageBytesRead() - before;
}

// What is recorded is trusted only for the bytes it covers, at the name and identity it was
// taken for; anything else leaves nothing known, so the file is read.
TEST(KnownDigest, IsTrustedOnlyForTheFileItWasTakenOf) {
  struct Case {
    const char* name;
    unsigned long long hashedBytes;          // what the writer says it hashed
    std::string digest;                      // what it remembers
    std::function<void(WrittenFile&)> then;  // before the check
    std::string known;                       // knownFileDigest afterwards
    bool same;                               // is_same_file against the content's first digest
    bool read;                               // whether that check read the file
  };
  const auto nothing = [](WrittenFile&) {};
  const std::vector<Case> cases = {
      {"Kept", kContent.size(), kMd5, nothing, kMd5, true, false},
      {"UpperCaseKept", kContent.size(), "9E107D9D372BB6826BD81D3542A419D6", nothing, kMd5, true, false},
      // A wrong digest for this very file rejects it without a read.
      {"WrongDigest", kContent.size(), "0e107d9d372bb6826bd81d3542a419d6", nothing,
       "0e107d9d372bb6826bd81d3542a419d6", false, false},
      {"FewerBytesHashed", kContent.size() - 1, kMd5, nothing, "", true, true},
      {"NoDigest", kContent.size(), "", nothing, "", true, true},
      // Changed after it was written: same size, one byte ("The" becomes "the").
      {"ChangedSameSize", kContent.size(), kMd5, [](WrittenFile& f) { ASSERT_EQ(pwrite(f.fd, "t", 1, 0), 1); }, "",
       false, true},
      // Opened to be written again: what was known is gone even before a byte moves.
      {"ReopenedForAppending", kContent.size(), "0e107d9d372bb6826bd81d3542a419d6",
       [](WrittenFile& f) { close(file_helper::openPackageFile(f.path, file_helper::PackageFileAccess::Append)); }, "",
       true, true},
      {"Renamed", kContent.size(), kMd5,
       [](WrittenFile& f) {
         const std::string other = f.path + ".moved";
         rename(f.path.c_str(), other.c_str());
         rename(other.c_str(), f.path.c_str());
       },
       "", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    WrittenFile file((dir / "p.deb").string(), kContent);
    ASSERT_GE(file.fd, 0);
    file_helper::rememberFileDigest(file.fd, file.path, c.digest, c.hashedBytes);
    // A rename moves only the change time, which cannot be set: anything `then` does must
    // land on a later tick of the file clock.
    ASSERT_TRUE(test_support::fileClockPassed(file.path));
    c.then(file);
    EXPECT_EQ(file_helper::knownFileDigest(file.path), c.known);
    bool same = false;
    const unsigned long long read =
        readDuring([&] { same = file_helper::is_same_file(file.path, kContent.size(), kMd5); });
    EXPECT_EQ(same, c.same);
    EXPECT_EQ(read, c.read ? kContent.size() : 0u);
  }
}

// The head of a kept file, hashed before a resume: exactly the bytes asked for, counted once.
TEST(KnownDigest, HeadOfAKeptFileIsHashedOnce) {
  test_support::TempDir dir;
  const std::string path = (dir / "p.deb").string();
  test_support::writeFile(path, kContent);
  const int fd = file_helper::openPackageFile(path, file_helper::PackageFileAccess::Append);
  ASSERT_GE(fd, 0);
  MD5 head;
  EXPECT_EQ(readDuring([&] { EXPECT_TRUE(file_helper::hashFileHead(fd, 10, head)); }), 10u);
  EXPECT_EQ(head.toHex(), MD5(kContent.data(), 10).toHex());
  MD5 whole;
  EXPECT_TRUE(file_helper::hashFileHead(fd, kContent.size(), whole));
  EXPECT_EQ(whole.toHex(), kMd5);
  MD5 beyond;
  EXPECT_FALSE(file_helper::hashFileHead(fd, kContent.size() + 1, beyond));
  close(fd);
}

}  // namespace
