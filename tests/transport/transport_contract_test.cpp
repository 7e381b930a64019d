// What both transports promise, against the development server: the whole package with
// progress, headers, redirects, bodies without a length, stop, the pinned bundle as the only
// trust, forged records, stalls, error statuses, a file already at the name, and URLs or
// targets that cannot be used. Each row holds what each transport answers; a build without Qt
// runs the libcurl half.
#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <tuple>

#include "build_settings.h"
#include "fs/file_helper.h"
#include "net/platform_http_downloader.h"
#include "net/transfer_limits.h"
#include "support/log_capture.h"
#include "support/settings_override.h"
#include "support/system_trust.h"
#include "transport_fixture.h"

#ifdef LUMORA_HAVE_QT_NETWORK
#include <QSslCertificate>
#include <QSslConfiguration>
#endif

namespace transport_test {
namespace {

using Policy = Downloader::ExistingFilePolicy;
using test_support::countLogLines;
using test_support::readFile;
using test_support::writeFile;
namespace qt = platform_http_downloader;

// One thing an error text must show.
struct Text {
  enum Kind { Exactly, Starts, Contains, Ends } kind;
  std::string part;
};
Text exactly(std::string part) { return {Text::Exactly, std::move(part)}; }
Text startsWith(std::string part) { return {Text::Starts, std::move(part)}; }
Text contains(std::string part) { return {Text::Contains, std::move(part)}; }
Text endsWith(std::string part) { return {Text::Ends, std::move(part)}; }
using Texts = std::vector<Text>;

void expectText(const std::string& text, const Texts& wanted) {
  for (const Text& want : wanted) {
    switch (want.kind) {
      case Text::Exactly:
        EXPECT_EQ(text, want.part);
        break;
      case Text::Starts:
        EXPECT_EQ(text.rfind(want.part, 0), 0u) << "starting with \"" << want.part << "\": " << text;
        break;
      case Text::Contains:
        EXPECT_NE(text.find(want.part), std::string::npos) << "containing \"" << want.part << "\": " << text;
        break;
      case Text::Ends:
        EXPECT_TRUE(text.size() >= want.part.size() &&
                    text.compare(text.size() - want.part.size(), want.part.size(), want.part) == 0)
            << "ending with \"" << want.part << "\": " << text;
        break;
    }
  }
}

std::string curlWords(CURLcode code) { return std::string("Network Error: ") + curl_easy_strerror(code); }

class TransportContract : public TransportTest, public ::testing::WithParamInterface<Transport> {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    if (!transportBuilt(GetParam())) GTEST_SKIP() << "built without Qt";
  }

  Transport transport() const { return GetParam(); }
  FetchOutcome fetch(const FetchRequest& request) { return fetchWith(GetParam(), downloader, request); }
  bool targetExists() const { return std::filesystem::exists(target()); }

  // Nothing at the target for 0; otherwise exactly the package's first `bytes` bytes, kept for
  // a resume.
  void expectKept(unsigned long long bytes) const {
    if (bytes == 0) {
      EXPECT_FALSE(targetExists());
    } else {
      EXPECT_EQ(file_helper::getFileSize(target()), bytes);
      EXPECT_EQ(fileMd5(target()), md5Of(package.bytes.substr(0, bytes)));
    }
  }

  Downloader downloader;
};

TEST_P(TransportContract, WholePackageArrivesWithProgressToHundred) {
  const PerTransport<std::string> accept{"*/*", "application/octet-stream, */*"};
  const auto outcome = fetch(packageRequest());
  ASSERT_TRUE(outcome.ok) << outcome.errorText;
  EXPECT_EQ(outcome.code, 0);
  EXPECT_EQ(fileMd5(target()), package.md5);
  ASSERT_FALSE(outcome.progress.empty());
  EXPECT_EQ(outcome.progress.back(), 100.0);
  for (std::size_t i = 1; i < outcome.progress.size(); ++i) EXPECT_LE(outcome.progress[i - 1], outcome.progress[i]);
  const auto requests = server->requestsTo("/packages/LumoraInstaller.deb");
  ASSERT_EQ(requests.size(), 1u);
  // The pinned bundle answered the handshake; TLS 1.3 was free to be chosen.
  EXPECT_EQ(requests[0].tlsVersion, "TLSv1.3");
  EXPECT_EQ(requests[0].range, "");
  EXPECT_EQ(requests[0].accept, accept[transport()]);
  EXPECT_EQ(requests[0].userAgent, build_settings::get(build_settings::Setting::UserAgent));
}

TEST_P(TransportContract, UserAgentFromTheConfigurationWins) {
  auto request = packageRequest();
  request.userAgent = "ConfiguredAgent/2";
  ASSERT_TRUE(fetch(request).ok);
  EXPECT_EQ(server->requests().back().userAgent, "ConfiguredAgent/2");
}

TEST_P(TransportContract, RedirectsAreFollowedAndOnlyThePackageIsWritten) {
  struct Row {
    const char* fault;
    PerTransport<int> code;
  };
  // libcurl follows four redirects at most; QtNetwork its own, larger number.
  const std::vector<Row> rows = {
      {"redirect:4", {0, 0}},
      {"redirect:5", {CURLE_TOO_MANY_REDIRECTS, 0}},
      {"redirect:6", {CURLE_TOO_MANY_REDIRECTS, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    std::filesystem::remove(target());
    server->setFault("/packages/", row.fault);
    const auto outcome = fetch(packageRequest());
    const int code = row.code[transport()];
    EXPECT_EQ(outcome.code, code) << outcome.errorText;
    EXPECT_EQ(outcome.ok, code == 0);
    // Every redirect answer has a body of its own; none of it may reach the file.
    EXPECT_EQ(fileMd5(target()), code == 0 ? package.md5 : "");
  }
}

TEST_P(TransportContract, BodyWithoutLengthAndNoExpectedSizeReportsNoProgress) {
  server->setFault("/packages/", "chunked");
  auto request = packageRequest();
  request.expectedSize = 0;
  request.policy = Policy::Restart;
  const auto outcome = fetch(request);
  ASSERT_TRUE(outcome.ok) << outcome.errorText;
  EXPECT_EQ(fileMd5(target()), package.md5);
  EXPECT_TRUE(outcome.progress.empty());
}

TEST_P(TransportContract, StopFromAnotherThreadEndsTheTransfer) {
  const PerTransport<int> code{CURLE_ABORTED_BY_CALLBACK, qt::kResultCancelled};
  const PerTransport<Texts> text{{endsWith("download cancelled")}, {startsWith("download cancelled")}};
  transfer_limits::setStallTimeoutForTesting(std::chrono::seconds(30));  // only the stop may end it
  server->setFault("/packages/", "stall:8192");
  auto request = packageRequest();
  FetchOutcome outcome;
  {
    StopAfterFirstBytes stopper(downloader, request);
    outcome = fetch(request);
  }
  EXPECT_TRUE(std::any_of(outcome.progress.begin(), outcome.progress.end(), [](double p) { return p > 0; }))
      << "stopped before the first bytes came";
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.code, code[transport()]);
  expectText(outcome.errorText, text[transport()]);
  EXPECT_FALSE(targetExists());
}

// The stop that lands between the ladder's last look at its own flag and the transfer's start,
// which clears the transfer's flag: the owner's flag, never cleared, still stops it.
TEST_P(TransportContract, AStopOfTheOwnerBeforeTheTransferBeginsIsNotLost) {
  const PerTransport<int> code{CURLE_ABORTED_BY_CALLBACK, qt::kResultCancelled};
  transfer_limits::setStallTimeoutForTesting(std::chrono::seconds(30));  // only the stop may end it
  server->setFault("/packages/", "stall:8192");
  std::atomic<bool> ownerStop{true};
  downloader.followStop(&ownerStop);
  downloader.stopDownload();
  const auto outcome = fetch(packageRequest());
  downloader.followStop(nullptr);
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.code, code[transport()]);
  EXPECT_FALSE(targetExists());
}

TEST_P(TransportContract, UnrelatedCaIsRefusedUnlessVerificationIsOff) {
  const PerTransport<int> code{CURLE_PEER_FAILED_VERIFICATION, qt::kResultUntrustedCertificate};
  const PerTransport<Texts> text{{contains("SSL certificate problem: unable to get local issuer certificate")},
                                 {contains("server certificate not trusted by pinned CA")}};
  test_support::TestServer other(root.path(), test_support::ServerCertificate::UnrelatedCa);
  auto request = packageRequest(other.url("/packages/LumoraInstaller.deb"));
  const auto verified = fetch(request);
  EXPECT_FALSE(verified.ok);
  EXPECT_EQ(verified.code, code[transport()]);
  expectText(verified.errorText, text[transport()]);
  EXPECT_FALSE(targetExists());
  EXPECT_TRUE(other->requests().empty());

  request.verifyPeer = false;
  const auto unverified = fetch(request);
  ASSERT_TRUE(unverified.ok) << unverified.errorText;
  EXPECT_EQ(fileMd5(target()), package.md5);
}

// The pinned bundle as a build may hold it: every certificate in it is an anchor and nothing
// else is. A block that does not parse makes the whole bundle worthless for both: libcurl's
// context callback ends every handshake before a request, QtNetwork trusts no server.
TEST_P(TransportContract, PinnedBundleAsWritten) {
  const std::string ca = readFile(test_support::pkiFile("tls-ca.pem"));
  const std::string otherCa = readFile(test_support::pkiFile("other-ca.pem"));
  const std::string broken = "-----BEGIN CERTIFICATE-----\nTUlJ\n-----END CERTIFICATE-----\n";
  const int untrusted = CURLE_PEER_FAILED_VERIFICATION;
  const int qtUntrusted = qt::kResultUntrustedCertificate;
  const int aborted = CURLE_ABORTED_BY_CALLBACK;
  struct Row {
    const char* name;
    std::string bundle;
    PerTransport<int> ownServer;    // the development CA's
    PerTransport<int> otherServer;  // the unrelated CA's
  };
  const std::vector<Row> rows = {
      {"the CA twice", ca + ca, {0, 0}, {untrusted, qtUntrusted}},
      {"two CAs, the other first", otherCa + ca, {0, 0}, {0, 0}},
      {"notes around the CA", "# Lumora TLS CA\n" + ca + "\n# end\n", {0, 0}, {untrusted, qtUntrusted}},
      {"a broken block before the CA", broken + ca, {aborted, qtUntrusted}, {aborted, qtUntrusted}},
      {"no certificates", "no certificates here\n", {aborted, qtUntrusted}, {aborted, qtUntrusted}},
  };
  test_support::TestServer other(root.path(), test_support::ServerCertificate::UnrelatedCa);
  for (const Row& row : rows) {
    test_settings::set(build_settings::Setting::TlsCaBundle, row.bundle);
    for (test_support::TestServer* to : {&server, &other}) {
      SCOPED_TRACE(std::string(row.name) + (to == &server ? ", own server" : ", other server"));
      std::filesystem::remove(target());
      const std::size_t before = (*to)->requests().size();
      const auto outcome = fetch(packageRequest(to->url("/packages/LumoraInstaller.deb")));
      const int code = (to == &server ? row.ownServer : row.otherServer)[transport()];
      EXPECT_EQ(outcome.code, code) << outcome.errorText;
      EXPECT_EQ(outcome.ok, code == 0);
      if (code == 0) {
        EXPECT_EQ(fileMd5(target()), package.md5);
      } else {
        EXPECT_FALSE(targetExists());
        EXPECT_EQ((*to)->requests().size(), before) << "a request reached a server no anchor vouches for";
      }
    }
  }
}

TEST_P(TransportContract, ForgedRecordIsAFailureNamingTheBadRecord) {
  // libcurl keeps the bytes before it for a resume; QtNetwork never resumes.
  const PerTransport<int> code{CURLE_RECV_ERROR, qt::kResultUnknown};
  const PerTransport<unsigned long long> kept{8192, 0};
  server->setFault("/packages/", "badrecord:8192");
  const auto outcome = fetch(packageRequest());
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.code, code[transport()]) << outcome.errorText;
  expectText(outcome.errorText, {contains("bad record")});
  expectKept(kept[transport()]);
}

// libcurl measures speed over a window of several seconds, so a stall after data costs some
// seconds even with the stall limit shortened: this is the one case that waits for it.
TEST_P(TransportContract, StallAfterDataIsATimeout) {
  const PerTransport<int> code{CURLE_OPERATION_TIMEDOUT, -1001};
  const PerTransport<unsigned long long> kept{8192, 0};
  // libcurl: its informational text, the detail line, then the failure words with no separator.
  const PerTransport<Texts> text{
      {contains("Operation too slow"), endsWith("}HTTP Status: 200," + curlWords(CURLE_OPERATION_TIMEDOUT))},
      {endsWith("The request timed out.")}};
  const PerTransport<std::vector<std::string>> logged{
      {"Preserving partial download for retry: curl=28, size=8192, expected=" + std::to_string(package.size()),
       "startDownload failed: curl=28, curl_detail{"},
      {}};
  server->setFault("/packages/", "stall:8192");
  const auto outcome = fetch(packageRequest());
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.code, code[transport()]);
  expectText(outcome.errorText, text[transport()]);
  expectKept(kept[transport()]);
  for (const auto& line : logged[transport()]) EXPECT_EQ(countLogLines(line), 1) << line;
}

TEST_P(TransportContract, ErrorStatusIsTheResultCodeAndLeavesNoFile) {
  const PerTransport<Texts> text{{endsWith("HTTP Error: 404")}, {startsWith("HTTP Error: 404 | ")}};
  server->setFault("/packages/", "status:404");
  const auto outcome = fetch(packageRequest());
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.code, 404);
  expectText(outcome.errorText, text[transport()]);
  EXPECT_FALSE(targetExists());
}

// A file at the name, as an earlier attempt left it. libcurl resumes after it; at or past
// the package's end there is nothing left to ask for: the server answers 416, the file goes,
// and the attempt after it (the ladder's retry) starts from the first byte. QtNetwork never
// resumes: it writes the package over whatever is there.
TEST_P(TransportContract, FileAlreadyAtTheName) {
  struct Row {
    const char* name;
    std::string kept;
    PerTransport<int> code;
  };
  const std::vector<Row> rows = {
      {"shorter", package.bytes.substr(0, 100000), {0, 0}},
      {"as long", std::string(package.size(), 'x'), {416, 0}},
      {"longer", package.bytes + std::string(4096, 'x'), {416, 0}},
  };
  const PerTransport<std::string> noted{"Existing file size for resume: ", "NSURLSession existing local file size: "};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    writeFile(target(), row.kept);
    const std::size_t before = server->requests().size();
    const auto outcome = fetch(packageRequest());
    const int code = row.code[transport()];
    EXPECT_EQ(outcome.code, code) << outcome.errorText;
    EXPECT_EQ(countLogLines(noted[transport()] + std::to_string(row.kept.size())), 1);
    ASSERT_EQ(server->requests().size(), before + 1);
    const bool resumes = transport() == Transport::Curl;
    EXPECT_EQ(server->requests().back().range, resumes ? "bytes=" + std::to_string(row.kept.size()) + "-" : "");
    if (code == 0) {
      EXPECT_TRUE(outcome.ok);
      EXPECT_EQ(fileMd5(target()), package.md5);
      // A resumed transfer announces only the rest; a whole one counts up to 100.
      EXPECT_EQ(outcome.progress.empty(), resumes);
      if (!resumes && !outcome.progress.empty()) {
        EXPECT_EQ(outcome.progress.back(), 100.0);
      }
      continue;
    }
    EXPECT_FALSE(outcome.ok);
    expectText(outcome.errorText, {endsWith("HTTP Error: 416")});
    EXPECT_FALSE(targetExists());
    const auto next = fetch(packageRequest());
    ASSERT_TRUE(next.ok) << next.errorText;
    EXPECT_EQ(fileMd5(target()), package.md5);
    EXPECT_EQ(server->requests().back().range, "");
  }
  const PerTransport<int> deletions{2, 0};
  EXPECT_EQ(countLogLines("HTTP 416 received, deleting local partial file and waiting for outer retry"),
            deletions[transport()]);
}

// A link or FIFO at the package name is replaced by a new file: never followed, never resumed
// from, never waited on.
TEST_P(TransportContract, LinkOrFifoAtTheNameIsReplacedNotFollowed) {
  const PerTransport<std::vector<Policy>> policies{{Policy::Resume, Policy::Restart}, {Policy::Restart}};
  const auto victim = downloads / "victim";
  writeFile(victim, "not the package");
  for (const bool fifo : {false, true}) {
    for (const Policy policy : policies[transport()]) {
      SCOPED_TRACE(std::string(fifo ? "fifo " : "link ") + (policy == Policy::Resume ? "resume" : "restart"));
      std::filesystem::remove(target());
      if (fifo) {
        ASSERT_EQ(0, mkfifo(target().c_str(), 0666));
      } else {
        std::filesystem::create_symlink(victim, target());
      }
      const std::size_t before = server->requests().size();
      auto request = packageRequest();
      request.policy = policy;
      const auto outcome = fetch(request);
      ASSERT_TRUE(outcome.ok) << outcome.errorText;
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(target())));
      EXPECT_EQ(fileMd5(target()), package.md5);
      EXPECT_EQ(server->requests().at(before).range, "");
      EXPECT_EQ(readFile(victim), "not the package");
    }
  }
}

// Nothing to fetch, nowhere to put it, or not the web: no request leaves. libcurl opens the
// file before it reads the URL and then drops it with the failure; QtNetwork leaves a file
// it never opened alone.
TEST_P(TransportContract, UnusableUrlOrTargetSendsNothing) {
  const std::string missing = (downloads / "missing" / "x.deb").string();
  const std::string noFile = "Failed to open file for writing: " + missing;
  writeFile(downloads / "secret.txt", "local");
  struct Row {
    const char* name;
    std::string url;
    std::string to;  // empty: target()
    PerTransport<int> code;
    PerTransport<Texts> text;
    PerTransport<bool> fileStays;
  };
  const std::vector<Row> rows = {
      {"empty URL", "", "", {-1, -1}, {{exactly("URL is empty")}, {exactly("URL is empty")}}, {true, true}},
      {"not a URL", "not a url", "",
       {CURLE_URL_MALFORMAT, qt::kResultInvalidUrl},
       {{endsWith(curlWords(CURLE_URL_MALFORMAT))}, {exactly("invalid URL")}},
       {false, true}},
      {"file scheme", "file://" + (downloads / "secret.txt").string(), "",
       {CURLE_UNSUPPORTED_PROTOCOL, -1002},
       {{endsWith(curlWords(CURLE_UNSUPPORTED_PROTOCOL))}, {exactly("unsupported URL")}},
       {false, true}},
      {"folder of the target missing", packageUrl(), missing,
       {-1, qt::kResultOpenFailed},
       {{exactly(noFile)}, {exactly(noFile)}},
       {true, true}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    writeFile(target(), "kept");
    auto request = packageRequest(row.url);
    request.url = row.url;
    if (!row.to.empty()) request.target = row.to;
    const auto outcome = fetch(request);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.code, row.code[transport()]);
    expectText(outcome.errorText, row.text[transport()]);
    EXPECT_EQ(fileMd5(target()), row.fileStays[transport()] ? md5Of("kept") : "");
    EXPECT_FALSE(std::filesystem::exists(missing));
  }
  EXPECT_TRUE(server->requests().empty());
}

TEST_P(TransportContract, ConnectionFailuresHaveCodesOfTheirOwn) {
  struct Row {
    const char* name;
    std::string url;
    PerTransport<int> code;
  };
  const std::vector<Row> rows = {
      {"refused", "https://127.0.0.1:" + std::to_string(closedPort()) + "/x.deb", {CURLE_COULDNT_CONNECT, -1004}},
      {"unresolvable", "https://nothing.invalid/x.deb", {CURLE_COULDNT_RESOLVE_HOST, -1003}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto outcome = fetch(packageRequest(row.url));
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.code, row.code[transport()]) << outcome.errorText;
    EXPECT_FALSE(outcome.errorText.empty());
    EXPECT_FALSE(targetExists());
  }
}

INSTANTIATE_TEST_SUITE_P(Both, TransportContract, ::testing::Values(Transport::Curl, Transport::QtNetwork),
                         transportName);

// Where a CA outside the pinned bundle is trusted: OpenSSL's default store through the
// environment, or QtNetwork's process-wide default TLS configuration. Qt reads neither
// variable (its system roots come from fixed folders and that configuration), so only the
// last row can catch a QtNetwork transport that trusts more than the bundle.
struct TrustRow {
  const char* name;
  const test_support::SystemTrustRow* environment;  // null: Qt's default configuration
};
const TrustRow kTrustRows[] = {{"CertFile", &test_support::kSystemTrustRows[0]},
                               {"CertDir", &test_support::kSystemTrustRows[1]},
                               {"QtDefaultConfiguration", nullptr}};
void PrintTo(const TrustRow& row, std::ostream* out) { *out << row.name; }

#ifdef LUMORA_HAVE_QT_NETWORK
// The CA added to QtNetwork's default TLS configuration for one scope.
class QtDefaultTrust {
 public:
  explicit QtDefaultTrust(const std::string& caPem) : saved_(QSslConfiguration::defaultConfiguration()) {
    QSslConfiguration widened = saved_;
    widened.addCaCertificates(QSslCertificate::fromPath(QString::fromStdString(caPem)));
    QSslConfiguration::setDefaultConfiguration(widened);
  }
  ~QtDefaultTrust() { QSslConfiguration::setDefaultConfiguration(saved_); }
  QtDefaultTrust(const QtDefaultTrust&) = delete;
  QtDefaultTrust& operator=(const QtDefaultTrust&) = delete;

  static bool trusts(const std::string& caPem) {
    const auto wanted = QSslCertificate::fromPath(QString::fromStdString(caPem));
    return !wanted.isEmpty() && QSslConfiguration::defaultConfiguration().caCertificates().contains(wanted.front());
  }

 private:
  QSslConfiguration saved_;
};
#endif

class TrustedElsewhere : public TransportTest, public ::testing::WithParamInterface<std::tuple<Transport, TrustRow>> {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    if (!transportBuilt(std::get<0>(GetParam()))) GTEST_SKIP() << "built without Qt";
#ifndef LUMORA_HAVE_QT_NETWORK
    if (std::get<1>(GetParam()).environment == nullptr) GTEST_SKIP() << "built without Qt";
#endif
  }
  Downloader downloader;
};

TEST_P(TrustedElsewhere, CaOutsideThePinnedBundleIsStillRefused) {
  const auto [transport, row] = GetParam();
  const PerTransport<int> code{CURLE_PEER_FAILED_VERIFICATION, qt::kResultUntrustedCertificate};
  const std::string ca = test_support::pkiFile("other-ca.pem");
  test_support::TempDir store;
  test_support::TestServer other(root.path(), test_support::ServerCertificate::UnrelatedCa);
  test_support::ScopedEnv environment;
#ifdef LUMORA_HAVE_QT_NETWORK
  std::optional<QtDefaultTrust> qtTrust;
#endif
  if (row.environment != nullptr) {
    test_support::trustThroughEnvironment(*row.environment, ca, store, environment);
    ASSERT_TRUE(test_support::systemStoreTrusts(test_support::pkiFile("other-server.pem")))
        << "the system store must trust it";
  } else {
#ifdef LUMORA_HAVE_QT_NETWORK
    qtTrust.emplace(ca);
    ASSERT_TRUE(QtDefaultTrust::trusts(ca)) << "Qt's default configuration must trust it";
#endif
  }

  const auto outcome = fetchWith(transport, downloader, packageRequest(other.url("/packages/LumoraInstaller.deb")));
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.code, code[transport]) << outcome.errorText;
  EXPECT_FALSE(std::filesystem::exists(target()));
  EXPECT_TRUE(other->requests().empty());
}

std::string trustName(const ::testing::TestParamInfo<std::tuple<Transport, TrustRow>>& info) {
  return transportName({std::get<0>(info.param), info.index}) + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Table, TrustedElsewhere,
                         ::testing::Combine(::testing::Values(Transport::Curl, Transport::QtNetwork),
                                            ::testing::ValuesIn(kTrustRows)),
                         trustName);

}  // namespace
}  // namespace transport_test
