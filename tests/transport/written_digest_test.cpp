// The digest both transports take of what they write: after every kind of interruption it is
// the digest of the file they leave, a failed transfer leaves none, and the checks that follow
// a transfer answer from it without reading the package, unless the file changed since.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "fs/file_helper.h"
#include "net/downloader.h"
#include "net/transfer_limits.h"
#include "support/file_clock.h"
#include "transport_fixture.h"

namespace transport_test {
namespace {

using Policy = Downloader::ExistingFilePolicy;

// The transport and, for libcurl, what it does with a kept file.
enum class Transfer { Curl, CurlRestart, Qt };

const char* nameOf(Transfer transport) {
  switch (transport) {
    case Transfer::Curl: return "curl";
    case Transfer::CurlRestart: return "curl-restart";
    case Transfer::Qt: return "qt";
  }
  return "?";
}

bool haveQt() { return transportBuilt(Transport::QtNetwork); }

class WrittenDigestTest : public TransportTest {
 protected:
  struct Outcome : FetchOutcome {
    unsigned long long bytesRead = 0;  // of package files, during the transfer
  };

  // `stopWhenAsked`: a thread stops the transfer once its first bytes came.
  Outcome fetch(Transfer transport, bool stopWhenAsked = false) {
    Outcome outcome;
    const unsigned long long readBefore = file_helper::packageBytesRead();
    auto request = packageRequest();
    request.withProgress = false;
    request.policy = transport == Transfer::Curl ? Policy::Resume : Policy::Restart;
    std::optional<StopAfterFirstBytes> stopper;
    if (stopWhenAsked) stopper.emplace(downloader, request);
    static_cast<FetchOutcome&>(outcome) =
        transport == Transfer::Qt ? fetchQt(downloader, request) : fetchCurl(downloader, request);
    outcome.bytesRead = file_helper::packageBytesRead() - readBefore;
    stopper.reset();
    if (stopWhenAsked) {
      EXPECT_TRUE(std::any_of(outcome.progress.begin(), outcome.progress.end(), [](double p) { return p > 0; }))
          << "stopped before the first bytes came";
    }
    return outcome;
  }

  unsigned long long targetSize() const { return file_helper::getFileSize(target()); }

  Downloader downloader;
};

// Hash state across interruptions: a transfer that fails leaves no digest, and the transfer
// after it records the digest of the whole file, whether it resumed the kept part (hashed
// once, through the descriptor it appends to) or started from zero.
TEST_F(WrittenDigestTest, DigestAfterAnInterruptionIsTheFilesDigest) {
  struct Row {
    const char* name;
    Transfer interrupted;
    const char* fault;  // for the interrupted transfer only
    bool stop;
    unsigned long long kept;  // bytes left after it
    Transfer next;
  };
  const std::vector<Row> rows = {
      {"curl drop, resumed", Transfer::Curl, "close:8192", false, 8192, Transfer::Curl},
      {"curl drop mid-block, resumed", Transfer::Curl, "close:100001", false, 100001, Transfer::Curl},
      {"curl stall, resumed", Transfer::Curl, "stall:8192", false, 8192, Transfer::Curl},
      {"curl stop, fresh", Transfer::Curl, "stall:8192", true, 0, Transfer::Curl},
      {"curl drop, restarted", Transfer::Curl, "close:8192", false, 8192, Transfer::CurlRestart},
      {"curl drop, then qt", Transfer::Curl, "close:8192", false, 8192, Transfer::Qt},
      {"qt drop", Transfer::Qt, "close:8192", false, 0, Transfer::Qt},
      {"qt stall", Transfer::Qt, "stall:8192", false, 0, Transfer::Qt},
      {"qt stop", Transfer::Qt, "stall:8192", true, 0, Transfer::Qt},
      {"qt drop, then curl", Transfer::Qt, "close:8192", false, 0, Transfer::Curl},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (!haveQt() && (row.interrupted == Transfer::Qt || row.next == Transfer::Qt)) continue;
    std::filesystem::remove(target());
    transfer_limits::setStallTimeoutForTesting(row.stop ? std::chrono::seconds(30) : std::chrono::seconds(1));
    server->setFault("/packages/", row.fault, 1);

    const Outcome interrupted = fetch(row.interrupted, row.stop);
    ASSERT_FALSE(interrupted.ok);
    EXPECT_EQ(targetSize(), row.kept);
    EXPECT_EQ(file_helper::knownFileDigest(target()), "") << "a failed transfer vouched for " << row.kept << " bytes";

    const Outcome next = fetch(row.next);
    ASSERT_TRUE(next.ok) << nameOf(row.next) << ": " << next.errorText;
    EXPECT_EQ(fileMd5(target()), package.md5);
    EXPECT_EQ(file_helper::knownFileDigest(target()), package.md5);
    // Only a resume reads, and only the part it keeps, once.
    EXPECT_EQ(next.bytesRead, row.next == Transfer::Curl ? row.kept : 0u);
  }
}

// Corrupted stream: bytes that are not the package still get their own digest, so the check
// after the transfer rejects the file without reading it.
TEST_F(WrittenDigestTest, WrongContentIsCaughtFromTheWrittenDigest) {
  for (const Transfer transport : {Transfer::Curl, Transfer::Qt}) {
    SCOPED_TRACE(nameOf(transport));
    if (transport == Transfer::Qt && !haveQt()) continue;
    std::filesystem::remove(target());
    server->setFault("/packages/", "wrong", 1);
    const Outcome outcome = fetch(transport);
    ASSERT_TRUE(outcome.ok) << outcome.errorText;
    const std::string onDisk = fileMd5(target());
    EXPECT_NE(onDisk, package.md5);
    EXPECT_EQ(file_helper::knownFileDigest(target()), onDisk);
    const unsigned long long readBefore = file_helper::packageBytesRead();
    EXPECT_FALSE(file_helper::is_same_file(target(), package.size(), package.md5));
    EXPECT_EQ(file_helper::packageBytesRead() - readBefore, 0u);
  }
}

// Corrupted on disk: a file changed after the transfer wrote it (same size, one byte) is read
// again and caught.
TEST_F(WrittenDigestTest, FileChangedAfterTheTransferIsReadAgain) {
  for (const Transfer transport : {Transfer::Curl, Transfer::Qt}) {
    SCOPED_TRACE(nameOf(transport));
    if (transport == Transfer::Qt && !haveQt()) continue;
    std::filesystem::remove(target());
    ASSERT_TRUE(fetch(transport).ok);
    unsigned long long readBefore = file_helper::packageBytesRead();
    EXPECT_TRUE(file_helper::is_same_file(target(), package.size(), package.md5));
    EXPECT_EQ(file_helper::packageBytesRead() - readBefore, 0u);

    // Past the tick of the coarse file clock, so that the change time can move at all.
    ASSERT_TRUE(test_support::fileClockPassed(target()));
    const int fd = open(target().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const char byte = static_cast<char>(package.bytes[1000] ^ 0x5a);
    ASSERT_EQ(pwrite(fd, &byte, 1, 1000), 1);
    close(fd);

    readBefore = file_helper::packageBytesRead();
    EXPECT_FALSE(file_helper::is_same_file(target(), package.size(), package.md5));
    EXPECT_EQ(file_helper::packageBytesRead() - readBefore, package.size());
    EXPECT_EQ(file_helper::knownFileDigest(target()), fileMd5(target()));
  }
}

}  // namespace
}  // namespace transport_test
