// The download ladder over real transports and the development server: one table of faults,
// then the edge cases of rung order, rejection, pauses, stop and the file name.
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <iterator>
#include <mutex>
#include <thread>

#include "AbstractUpdater.h"
#include "fs/file_helper.h"
#include "net/transfer_limits.h"
#include "support/log_capture.h"
#include "support/other_user.h"
#include "teach_report.h"
#include "transport_fixture.h"

namespace transport_test {
namespace {

using test_support::countLogLines;
using test_support::readFile;
using test_support::writeFile;

// The engine with nothing but its download step in use.
class LadderUpdater : public AbstractUpdater {
 public:
  int getDownloadInfo() override { return 0; }
  bool InstallSetupPacket() override { return false; }
  bool SaveCacheInfo() override { return false; }

  bool download(const std::vector<std::string>& urls, const Package& package) {
    downloadInfo.urls = urls;
    downloadInfo.size = package.size();
    downloadInfo.md5 = package.md5;
    return downloadWithRetry(urls, package.size(), package.md5, false);
  }
  const std::string& target() const { return packagePath; }
  UpdateStatus lastStatus() const { return lastDownloadStatus; }
};

// Waits up to ten seconds for something to be at `path` (a link counts).
bool waitForPath(const std::filesystem::path& path) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(std::filesystem::symlink_status(path))) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

nlohmann::json record() { return nlohmann::json::parse(TeachReport::getInstance()->serializedRecord()); }

enum class Served { Development, UnrelatedCa, ClosedPort };
// What the download leaves at the target: the package, nothing, or the 8 KiB that a fault let
// through, kept for a resuming rung.
enum class Left { Package, Nothing, Partial };

struct Tried {
  const char* rung;
  int error;
  int retry;
  bool delivered;
};

struct Row {
  const char* name;
  const char* fault;  // on /packages/ for the next `faultTimes` requests; empty for none
  int faultTimes;
  Served served;
  bool result;
  std::vector<Tried> attempts;  // all against the one URL
  int pauses;
  Left left;
  int downloaderType;  // the telemetry record afterwards
  int retryCount;
  int downloadStatus;
  // Lines the run must have written, with {url} and {path} filled in, and how often.
  std::vector<std::pair<std::string, int>> logs;
};

const char* const kCurlExhausted = "Curl phase exhausted, entering NSURLSession fallback phase";
const char* const kSessionExhausted = "NSURLSession phase exhausted, entering NSURLSession fallback-UA phase";
const char* const kTls12Rung = "hit a TLS transport failure; retrying curl once with TLS 1.2 only";
const char* const kNoCaRung = "failed certificate validation; retrying curl once without CA verification";

std::vector<Row> faultRows() {
  std::vector<Row> rows = {
      {"Healthy", "", 0, Served::Development, true, {{"curl", 0, 0, true}}, 0, Left::Package, 1, 0, 0,
       {{kCurlExhausted, 0}}},
      {"NotFoundEverywhere", "status:404", -1, Served::Development, false,
       {{"curl", 404, 0, false}, {"curl", 404, 1, false}, {"curl", 404, 2, false},
        {"nsurlsession", 404, 0, false}, {"nsurlsession", 404, 1, false}, {"nsurlsession", 404, 2, false},
        {"nsurlsession-fallback-ua", 404, 0, false}},
       7, Left::Nothing, 3, 0, 404,
       {{kCurlExhausted, 1}, {kSessionExhausted, 1}, {kTls12Rung, 0}, {kNoCaRung, 0}}},
      {"WrongContentOnce", "wrong", 1, Served::Development, true, {{"curl", 0, 0, true}, {"curl", 0, 1, true}}, 1,
       Left::Package, 1, 1, 0,
       {{"[curl] File integrity check failed after download: {path}, fileSize=196608, expectedSize=196608", 1},
        {"[curl] File integrity check failed after download: {path}, deleting and retrying", 1},
        {"Small file content", 0}}},
      {"HtmlErrorPageOnce", "html", 1, Served::Development, true, {{"curl", 0, 0, true}, {"curl", 0, 1, true}}, 1,
       Left::Package, 1, 1, 0,
       {{"[curl] File integrity check failed after download: {path}, fileSize=500, expectedSize=196608", 1},
        {"[curl] Small file content (500 bytes): <!DOCTYPE html>", 1},
        {"[curl] File integrity check failed after download: {path}, deleting and retrying", 1}}},
      {"CurlStallsThenSessionDelivers", "stall:0", 3, Served::Development, true,
       {{"curl", 28, 0, false}, {"curl", 28, 1, false}, {"curl", 28, 2, false}, {"nsurlsession", 0, 0, true}}, 3,
       Left::Package, 2, 0, 0,
       {{"startDownload failed: curl=28", 3}, {"Preserving partial download", 0}, {kCurlExhausted, 1}}},
      {"CurlResetThenSessionDelivers", "reset:8192", 3, Served::Development, true,
       {{"curl", 56, 0, false}, {"curl", 56, 1, false}, {"curl", 56, 2, false}, {"nsurlsession", 0, 0, true}}, 3,
       Left::Package, 2, 0, 0, {{"startDownload failed: curl=56", 3}, {kTls12Rung, 0}}},
      {"ShortBodyThenSessionDelivers", "close:8192", 3, Served::Development, true,
       {{"curl", 18, 0, false}, {"curl", 18, 1, false}, {"curl", 18, 2, false}, {"nsurlsession", 0, 0, true}}, 3,
       Left::Package, 2, 0, 0, {{"startDownload failed: curl=18", 3}}},
      {"FourRedirects", "redirect:4", -1, Served::Development, true, {{"curl", 0, 0, true}}, 0, Left::Package, 1, 0,
       0, {}},
      {"FiveRedirectsOnlyTheSessionFollows", "redirect:5", -1, Served::Development, true,
       {{"curl", 47, 0, false}, {"curl", 47, 1, false}, {"curl", 47, 2, false}, {"nsurlsession", 0, 0, true}}, 3,
       Left::Package, 2, 0, 0, {{kCurlExhausted, 1}}},
      {"BadRecordOpensTheTls12Rung", "badrecord:8192", -1, Served::Development, false,
       {{"curl", 56, 0, false}, {"curl", 56, 1, false}, {"curl", 56, 2, false},
        {"nsurlsession", -1, 0, false}, {"nsurlsession", -1, 1, false}, {"nsurlsession", -1, 2, false},
        {"nsurlsession-fallback-ua", -1, 0, false}, {"curl-tls12-fallback", 56, 0, false}},
       8, Left::Partial, 1, 0, 56, {{kTls12Rung, 1}, {kNoCaRung, 0}}},
      {"UnrelatedCaOpensTheNoCaRung", "", 0, Served::UnrelatedCa, true,
       {{"curl", 60, 0, false}, {"curl", 60, 1, false}, {"curl", 60, 2, false},
        {"nsurlsession", -1202, 0, false}, {"nsurlsession", -1202, 1, false}, {"nsurlsession", -1202, 2, false},
        {"nsurlsession-fallback-ua", -1202, 0, false}, {"curl-no-ca-fallback", 0, 0, true}},
       7, Left::Package, 1, 0, 0, {{kTls12Rung, 0}, {kNoCaRung, 1}}},
      // An answer past the package ends each attempt with a cause of its own, on every rung up to
      // the last one, without CA verification; the ladder goes on as after any failure.
      {"EndlessBodyOnEveryRung", "endless", -1, Served::Development, false,
       {{"curl", 63, 0, false}, {"curl", 63, 1, false}, {"curl", 63, 2, false},
        {"nsurlsession", -1103, 0, false}, {"nsurlsession", -1103, 1, false}, {"nsurlsession", -1103, 2, false},
        {"nsurlsession-fallback-ua", -1103, 0, false}},
       7, Left::Nothing, 3, 0, -1103, {{"the answer passed the expected size of 196608 bytes", 7}}},
      {"LongerBodyUpToTheNoCaRung", "longer", -1, Served::UnrelatedCa, false,
       {{"curl", 60, 0, false}, {"curl", 60, 1, false}, {"curl", 60, 2, false},
        {"nsurlsession", -1202, 0, false}, {"nsurlsession", -1202, 1, false}, {"nsurlsession", -1202, 2, false},
        {"nsurlsession-fallback-ua", -1202, 0, false}, {"curl-no-ca-fallback", 63, 0, false}},
       8, Left::Nothing, 1, 0, 63, {{kNoCaRung, 1}, {"the answer passed the expected size of 196608 bytes", 1}}},
      {"NothingListening", "", 0, Served::ClosedPort, false,
       {{"curl", 7, 0, false}, {"curl", 7, 1, false}, {"curl", 7, 2, false},
        {"nsurlsession", -1004, 0, false}, {"nsurlsession", -1004, 1, false}, {"nsurlsession", -1004, 2, false},
        {"nsurlsession-fallback-ua", -1004, 0, false}},
       7, Left::Nothing, 3, 0, -1004, {{"trying next configured URL without delay", 0}}},
  };
  // Every marker makes a challenge page; its URL is dropped for the whole call, without a pause.
  const char* challengeNames[] = {"ChallengeMarker1", "ChallengeMarker2", "ChallengeMarker3", "ChallengeMarker4"};
  const char* challengeFaults[] = {"challenge:1", "challenge:2", "challenge:3", "challenge:4"};
  for (int i = 0; i < 4; ++i) {
    rows.push_back({challengeNames[i], challengeFaults[i], -1, Served::Development, false, {{"curl", 0, 0, true}}, 0,
                    Left::Nothing, 3, 0, 0,
                    {{"[curl] CDN challenge response detected; rejecting URL for this run: {url}", 1},
                     {"deleting and retrying", 0},
                     {kCurlExhausted, 1}}});
  }
  return rows;
}

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class LadderTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
#ifndef LUMORA_HAVE_QT_NETWORK
    GTEST_SKIP() << "the expectations include the QtNetwork rungs, absent from a build without Qt";
#endif
  }

  std::vector<Attempt> expectedAttempts(const std::vector<Tried>& tried, const std::string& url) const {
    std::vector<Attempt> attempts;
    for (const auto& t : tried) attempts.push_back({t.rung, url, t.error, t.retry, t.delivered});
    return attempts;
  }
  static std::string fill(std::string text, const std::string& url, const std::string& path) {
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{url}", url}, {"{path}", path}}) {
      for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) text.replace(at, key.size(), value);
    }
    return text;
  }

  LadderUpdater updater;
};

class LadderFaultTest : public LadderTest, public ::testing::WithParamInterface<Row> {};

TEST_P(LadderFaultTest, Run) {
  const Row& row = GetParam();
  std::unique_ptr<test_support::TestServer> other;
  std::string url = packageUrl();
  if (row.served == Served::UnrelatedCa) {
    other = std::make_unique<test_support::TestServer>(root.path(), test_support::ServerCertificate::UnrelatedCa);
    url = other->url("/packages/LumoraInstaller.deb");
  } else if (row.served == Served::ClosedPort) {
    url = "https://127.0.0.1:" + std::to_string(closedPort()) + "/packages/LumoraInstaller.deb";
  }
  if (*row.fault) (other ? *other : server)->setFault("/packages/", row.fault, row.faultTimes);

  EXPECT_EQ(updater.download({url}, package), row.result);

  EXPECT_EQ(updater.target(), target());
  EXPECT_EQ(attemptsOf(updater), expectedAttempts(row.attempts, url));
  // Every transfer that delivered nothing says why, in the package's download.
  for (const auto& attempt : updater.downloadAttempts()) {
    EXPECT_EQ(attempt.cause.known(), !attempt.delivered) << attempt.rung << " " << attempt.resultCode;
    if (!attempt.delivered) {
      EXPECT_EQ(attempt.cause.stage, FailureStage::Download);
    }
  }
  EXPECT_EQ(pauseCount(), row.pauses);
  switch (row.left) {
    case Left::Package: EXPECT_EQ(fileMd5(target()), package.md5); break;
    case Left::Partial: EXPECT_EQ(fileMd5(target()), md5Of(package.bytes.substr(0, 8192))); break;
    case Left::Nothing: EXPECT_FALSE(std::filesystem::exists(target())); break;
  }
  const auto telemetry = record();
  EXPECT_EQ(telemetry["downloader_type"], row.downloaderType);
  EXPECT_EQ(telemetry["retry_count"], row.retryCount);
  EXPECT_EQ(telemetry["download_status"], row.downloadStatus);
  for (const auto& [text, count] : row.logs) {
    EXPECT_EQ(countLogLines(fill(text, url, target())), count) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, LadderFaultTest, ::testing::ValuesIn(faultRows()),
                         [](const ::testing::TestParamInfo<Row>& row) { return std::string(row.param.name); });

// A temporary directory anyone may write, without the sticky bit: another user could rename
// the private folder away and put a link in its place, and every later step goes by its name.
// The run passes that directory over for /tmp, while a racer keeps renaming whatever looks like
// the private folder there and linking a folder only root may write in its place.
TEST_F(LadderTest, TemporaryDirectoryWithoutTheStickyBitIsPassedOver) {
  if (!test_support::otherUserAvailable()) GTEST_SKIP() << "needs root and setpriv to play another user";
  namespace fs = std::filesystem;
  fs::permissions(downloads.path(), static_cast<fs::perms>(0711));
  const fs::path open = downloads / "open";
  fs::create_directory(open);
  fs::permissions(open, static_cast<fs::perms>(0777));
  const fs::path rootOnly = downloads / "root-only";
  fs::create_directory(rootOnly);
  fs::permissions(rootOnly, fs::perms::owner_all);
  // A name of this case's own: the package lands in the shared /tmp.
  const std::string name = "sticky-" + std::to_string(getpid()) + ".deb";
  writeFile(root / name, package.bytes);
  writeFile(rootOnly / name, "root's own file\n");
  const fs::path stop = downloads / "stop";
  const std::string script =
      "T='" + open.string() + "' folder='" + file_helper::privateDownloadFolderName() + "'\n"
      "end=$(($(date +%s) + 10)) i=0\n"
      "while [ ! -e '" + stop.string() + "' ] && [ \"$(date +%s)\" -lt \"$end\" ]; do\n"
      "  for e in \"$T/$folder\"*; do\n"
      "    if [ -e \"$e\" ] && [ ! -L \"$e\" ]; then mv \"$e\" \"$T/moved.$i\" && ln -s '" + rootOnly.string() +
      "' \"$e\"; fi\n"
      "  done\n"
      "  [ -L \"$T/$folder\" ] || ln -s '" + rootOnly.string() + "' \"$T/$folder\" 2>/dev/null\n"
      "  i=$((i + 1))\n"
      "done\n";
  int racerStatus = -1;
  // Told to stop and joined on every way out of the test.
  struct Racer {
    std::thread thread;
    fs::path stop;
    void finish() {
      writeFile(stop, "");
      if (thread.joinable()) thread.join();
    }
    ~Racer() { finish(); }
  } racer{std::thread([&] { racerStatus = test_support::runAsOtherUser(script); }), stop};
  ASSERT_TRUE(waitForPath(open / file_helper::privateDownloadFolderName()));
  setenv("TMPDIR", open.c_str(), 1);

  const bool delivered = updater.download({server.url("/packages/" + name)}, package);
  racer.finish();
  const fs::path target = updater.target();
  EXPECT_TRUE(delivered);
  EXPECT_EQ(target.parent_path().parent_path(), "/tmp");
  EXPECT_EQ(fileMd5(target), package.md5);
  std::error_code ec;
  fs::remove(target, ec);
  // A fresh folder, made because the fixed one was not usable, is this case's to remove.
  if (target.parent_path().filename() != file_helper::privateDownloadFolderName()) fs::remove(target.parent_path(), ec);
  EXPECT_EQ(racerStatus, 0);
  EXPECT_EQ(readFile(rootOnly / name), "root's own file\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(rootOnly), fs::directory_iterator()), 1);
  // Everything in the open directory is the racer's: the run made nothing there.
  for (const auto& entry : fs::recursive_directory_iterator(open)) {
    struct stat status {};
    ASSERT_EQ(lstat(entry.path().c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, test_support::kOtherUid) << entry.path();
  }
  EXPECT_GE(countLogLines("Not downloading into " + open.string() + ": " + open.string() +
                          " is open to others and not sticky"),
            1);
}

TEST_F(LadderTest, CompleteFileEndsTheDownloadBeforeAnyTransfer) {
  writeFile(target(), package.bytes);
  EXPECT_TRUE(updater.download({packageUrl()}, package));
  EXPECT_TRUE(server->requests().empty());
  EXPECT_TRUE(attemptsOf(updater).empty());
  EXPECT_EQ(countLogLines("File already exists with correct MD5: " + target()), 1);
  EXPECT_FALSE(record().contains("retry_count"));
}

// The delivered-file check and the checks after it answer from the digest the transport took
// while writing: once the transfer is over, nothing of the package is read again.
TEST_F(LadderTest, ChecksAfterTheTransferReadNothing) {
  struct Row {
    const char* rung;  // the one that delivers
    const char* fault;
    int times;
    std::size_t requests;  // with the delivering one
  };
  std::vector<Row> rows = {{"curl", "none", 0, 1}};
#ifdef LUMORA_HAVE_QT_NETWORK
  rows.push_back({"nsurlsession", "status:500", 3, 4});  // after the curl rung's three passes
#endif
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rung);
    std::filesystem::remove(target());
    server->clearRecords();
    server->setFault("/packages/", row.fault, row.times);
    const unsigned long long before = file_helper::packageBytesRead();
    ASSERT_TRUE(updater.download({packageUrl()}, package));
    EXPECT_EQ(server->requestsTo("/packages/" + package.name).size(), row.requests);
    EXPECT_TRUE(file_helper::is_same_file(target(), package.size(), package.md5));
    EXPECT_TRUE(file_helper::is_same_file(target(), package.size(), package.md5));
    EXPECT_EQ(file_helper::packageBytesRead() - before, 0u);
  }
}

TEST_F(LadderTest, CurlConnectionFailureMovesToTheNextUrlWithoutPause) {
  // A refuses connections; B stalls once (a timeout on the last URL of the pass), then delivers.
  const std::string a = "https://127.0.0.1:" + std::to_string(closedPort()) + "/packages/LumoraInstaller.deb";
  const std::string b = packageUrl();
  server->setFault("/packages/", "stall:0", 1);
  EXPECT_TRUE(updater.download({a, b}, package));
  const std::vector<Attempt> expected = {
      {"curl", a, 7, 0, false}, {"curl", b, 28, 0, false}, {"curl", a, 7, 1, false}, {"curl", b, 0, 1, true}};
  EXPECT_EQ(attemptsOf(updater), expected);
  EXPECT_EQ(pauseCount(), 1);  // only after B, the last URL of pass 0
  EXPECT_EQ(countLogLines("[curl] Connection failed with curl=7; trying next configured URL without delay"), 2);
}

TEST_F(LadderTest, CurlTimeoutOnTheFirstUrlGoesOnWithoutPause) {
  const std::string a = server.url("/fault/stall:0/packages/LumoraInstaller.deb");
  const std::string b = packageUrl();
  EXPECT_TRUE(updater.download({a, b}, package));
  const std::vector<Attempt> expected = {{"curl", a, 28, 0, false}, {"curl", b, 0, 0, true}};
  EXPECT_EQ(attemptsOf(updater), expected);
  EXPECT_EQ(pauseCount(), 0);
  EXPECT_EQ(countLogLines("[curl] Connection failed with curl=28; trying next configured URL without delay"), 1);
}

TEST_F(LadderTest, SessionRungsPauseAfterEveryFailure) {
  const std::string a = "https://127.0.0.1:" + std::to_string(closedPort()) + "/packages/LumoraInstaller.deb";
  const std::string b = server.url("/fault/status:404/packages/LumoraInstaller.deb");
  EXPECT_FALSE(updater.download({a, b}, package));
  // curl: A goes on at once, B pauses, three passes; the session rungs pause after each URL.
  EXPECT_EQ(pauseCount(), 3 + 6 + 2);
  EXPECT_EQ(attemptsOf(updater).size(), 6u + 6u + 2u);
}

TEST_F(LadderTest, ChallengePageRejectsItsUrlForEveryLaterRung) {
  const std::string a = server.url("/fault/challenge:solveChallenge/packages/LumoraInstaller.deb");
  const std::string b = server.url("/fault/status:404/packages/LumoraInstaller.deb");
  EXPECT_FALSE(updater.download({a, b}, package));
  const std::vector<Attempt> expected = {
      {"curl", a, 0, 0, true},           {"curl", b, 404, 0, false},         {"curl", b, 404, 1, false},
      {"curl", b, 404, 2, false},        {"nsurlsession", b, 404, 0, false}, {"nsurlsession", b, 404, 1, false},
      {"nsurlsession", b, 404, 2, false}, {"nsurlsession-fallback-ua", b, 404, 0, false}};
  EXPECT_EQ(attemptsOf(updater), expected);
  EXPECT_EQ(countLogLines("CDN challenge response detected; rejecting URL for this run: " + a), 1);
  EXPECT_EQ(pauseCount(), 7);  // none for the challenge page
}

TEST_F(LadderTest, BadRecordGivesOneTls12AttemptPerUrl) {
  const std::string a = server.url("/fault/badrecord:8192/packages/LumoraInstaller.deb");
  const std::string b = server.url("/fault/status:503/packages/LumoraInstaller.deb");
  EXPECT_FALSE(updater.download({a, b}, package));
  std::vector<Attempt> tls12;
  for (const auto& attempt : attemptsOf(updater)) {
    if (attempt.rung == "curl-tls12-fallback") tls12.push_back(attempt);
  }
  // B is asked to continue the 8 KiB that A left; its 503 to that range is a range failure.
  const std::vector<Attempt> expected = {{"curl-tls12-fallback", a, 56, 0, false},
                                         {"curl-tls12-fallback", b, 33, 0, false}};
  EXPECT_EQ(tls12, expected);
  EXPECT_EQ(countLogLines("[curl-no-ca-fallback]"), 0);
}

TEST_F(LadderTest, CertificateFailureOnlyInTheSessionRungsOpensNoUnverifiedRung) {
  // Nothing listens on the port while the curl rung runs; an unrelated-CA server takes it
  // over from the third pause on, so only the session rungs meet the wrong certificate.
  const int port = closedPort();
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/packages/LumoraInstaller.deb";
  std::unique_ptr<devserver::DevServer> late;
  setOnPause([&](int count) {
    if (count != 3) return;
    devserver::ServerOptions options;
    options.root = root.str();
    options.port = port;
    options.certPath = test_support::pkiFile("other-server.pem");
    options.keyPath = test_support::pkiFile("other-server.key");
    late = std::make_unique<devserver::DevServer>(options);
    std::string error;
    ASSERT_TRUE(late->start(error)) << error;
  });
  EXPECT_FALSE(updater.download({url}, package));
  const std::vector<Attempt> expected = {
      {"curl", url, 7, 0, false},          {"curl", url, 7, 1, false},          {"curl", url, 7, 2, false},
      {"nsurlsession", url, -1202, 0, false}, {"nsurlsession", url, -1202, 1, false},
      {"nsurlsession", url, -1202, 2, false}, {"nsurlsession-fallback-ua", url, -1202, 0, false}};
  EXPECT_EQ(attemptsOf(updater), expected);
  EXPECT_EQ(countLogLines(kNoCaRung), 0);
  setOnPause(nullptr);
}

TEST_F(LadderTest, StopBetweenPassesSkipsTheRemainingRungs) {
  server->setFault("/packages/", "status:404");
  setOnPause([this](int) { updater.stopUpdate(); });
  EXPECT_FALSE(updater.download({packageUrl()}, package));
  EXPECT_EQ(attemptsOf(updater).size(), 1u);
  EXPECT_EQ(countLogLines("[curl] Download cancelled by user, aborting retry"), 1);
  EXPECT_EQ(countLogLines("Download cancelled by user, skipping NSURLSession fallback phases"), 1);
  EXPECT_EQ(countLogLines(kCurlExhausted), 0);
}

TEST_F(LadderTest, StopDuringATransferEndsItWithoutPause) {
  transfer_limits::setStallTimeoutForTesting(std::chrono::seconds(30));  // only the stop may end it
  server->setFault("/packages/", "stall:8192");
  std::promise<void> bytes;
  std::once_flag once;
  updater.transferCallback = [&](unsigned long long received, unsigned long long) {
    if (received > 0) std::call_once(once, [&] { bytes.set_value(); });
  };
  bool bytesCameFirst = false;
  std::thread stopper([&, landed = bytes.get_future()] {
    bytesCameFirst = landed.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    updater.stopUpdate();
  });
  EXPECT_FALSE(updater.download({packageUrl()}, package));
  stopper.join();
  EXPECT_TRUE(bytesCameFirst) << "stopped before the first bytes came";
  const std::vector<Attempt> expected = {{"curl", packageUrl(), 42, 0, false}};
  EXPECT_EQ(attemptsOf(updater), expected);
  EXPECT_EQ(pauseCount(), 0);
  EXPECT_FALSE(std::filesystem::exists(target()));
}

// The telemetry record's "extend" text as it would be uploaded now.
std::string uploadedExtend(test_support::TestServer& server) {
  TeachReport::getInstance()->reportLogFile("", false);
  const auto uploads = server->telemetryUploads();
  if (uploads.size() != 1u) return "no upload";
  return nlohmann::json::parse(uploads[0].data).value("extend", "");
}

TEST_F(LadderTest, DnsFallbackThatDeliveredIsReported) {
  const std::string url = server.urlWithHost("pkg.lumora.test", "/packages/LumoraInstaller.deb");
  EXPECT_TRUE(updater.download({url}, package));
  EXPECT_EQ(countLogLines("startDownload DNS resolve failed (curl=6), retrying via DoH"), 1);
  EXPECT_EQ(uploadedExtend(server), R"({"download_dns_fallback_result":1})");
}

TEST_F(LadderTest, DnsFallbackIsOfferedOnlyUntilOneTransferUsedIt) {
  const std::string url = server.urlWithHost("pkg.lumora.test", "/packages/LumoraInstaller.deb");
  server->setFault("/packages/", "status:404", 1);
  EXPECT_FALSE(updater.download({url}, package));
  // The first transfer resolved through DoH and met the 404; every later one goes without
  // the fallback, and the system resolver cannot find the name.
  const auto attempts = attemptsOf(updater);
  ASSERT_EQ(attempts.size(), 7u);
  EXPECT_EQ(attempts[0].error, 404);
  EXPECT_EQ(attempts[1].error, 6);
  EXPECT_EQ(attempts[2].error, 6);
  EXPECT_EQ(attempts[3].error, -1003);
  EXPECT_EQ(countLogLines("retrying via DoH"), 1);
  EXPECT_EQ(uploadedExtend(server), R"({"download_dns_fallback_result":3})");
}

TEST_F(LadderTest, FileNameComesFromTheFirstUrl) {
  struct Case {
    std::string first;
    std::string name;
  };
  const std::vector<Case> cases = {
      {server.url("/fault/status:404/packages/Alpha.deb?token=1#x"), "Alpha.deb"},
      {server.url("/fault/status:404/packages/"), "LumoraInstaller.deb"},
      {server.url("/fault/status:404/packages/.."), "LumoraInstaller.deb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    LadderUpdater fresh;
    EXPECT_TRUE(fresh.download({c.first, packageUrl()}, package));
    EXPECT_EQ(fresh.target(), target(c.name));
    EXPECT_EQ(fileMd5(target(c.name)), package.md5);
  }
}

TEST_F(LadderTest, EmptyUrlListFailsWithoutATarget) {
  EXPECT_FALSE(updater.download({}, package));
  EXPECT_EQ(updater.lastStatus(), UpdateStatus::DownloadFailed);
  EXPECT_EQ(countLogLines("Cannot select a download target because URL list is empty"), 1);
}

}  // namespace
}  // namespace transport_test
