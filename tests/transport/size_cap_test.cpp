// No transfer writes more than the package. A server that sends an endless body or a body
// longer than the package, on every rung's kind of attempt: the attempt ends with a cause of its
// own and the file never grows past the expected size. The process may not write any file past
// that size while the attempt runs (RLIMIT_FSIZE), so a transport that wrote even one byte too
// many would fail the write and end with a write error instead.
#include <curl/curl.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>

#include "net/platform_http_downloader.h"
#include "support/dev_server_fixture.h"
#include "support/log_capture.h"
#include "transport_fixture.h"

namespace transport_test {
namespace {

using Policy = Downloader::ExistingFilePolicy;

// While it lives, no file of this process grows past `bytes`: a write past it fails (EFBIG)
// instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{bytes, saved_.rlim_max};
    active_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool active() const { return active_; }

 private:
  rlimit saved_{};
  void (*previous_)(int) = SIG_DFL;
  bool active_ = false;
};

// The kinds of attempt the ladder's rungs make.
struct Rung {
  const char* name;
  Transport transport;
  bool verifyPeer;
  Policy policy;
  bool tls12Only;
  bool fallbackUserAgent;
  std::size_t kept;  // bytes of the package already at the target, for a resuming rung
};

void PrintTo(const Rung& rung, std::ostream* out) { *out << rung.name; }

const Rung kRungs[] = {
    {"curl", Transport::Curl, true, Policy::Restart, false, false, 0},
    {"nsurlsession", Transport::QtNetwork, true, Policy::Restart, false, false, 0},
    {"nsurlsession-fallback-ua", Transport::QtNetwork, true, Policy::Restart, false, true, 0},
    {"curl-tls12-fallback", Transport::Curl, true, Policy::Resume, true, false, 100000},
    {"curl-no-ca-fallback", Transport::Curl, false, Policy::Resume, false, false, 100000},
};

class SizeCap : public TransportTest, public ::testing::WithParamInterface<Rung> {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    if (!transportBuilt(GetParam().transport)) GTEST_SKIP() << "built without Qt";
  }
};

TEST_P(SizeCap, AnAnswerPastThePackageEndsTheAttemptBeforeItReachesTheDisk) {
  const Rung& rung = GetParam();
  // The no-CA rung exists for servers the pinned bundle does not vouch for.
  std::unique_ptr<test_support::TestServer> untrusted;
  if (!rung.verifyPeer) {
    untrusted = std::make_unique<test_support::TestServer>(root.path(), test_support::ServerCertificate::UnrelatedCa);
  }
  test_support::TestServer& serving = untrusted ? *untrusted : server;
  const int capCode = rung.transport == Transport::Curl ? CURLE_FILESIZE_EXCEEDED
                                                        : platform_http_downloader::kResultTooLarge;
  for (const char* fault : {"endless", "longer", "longer:1"}) {
    SCOPED_TRACE(fault);
    std::filesystem::remove(target());
    if (rung.kept > 0) test_support::writeFile(target(), package.bytes.substr(0, rung.kept));
    FetchRequest request = packageRequest(serving.url(std::string("/fault/") + fault + "/packages/" + package.name));
    request.verifyPeer = rung.verifyPeer;
    request.policy = rung.policy;
    request.tls12Only = rung.tls12Only;
    request.fallbackUserAgent = rung.fallbackUserAgent;
    Downloader downloader;
    FetchOutcome outcome;
    {
      FileSizeLimit limit(package.size());
      ASSERT_TRUE(limit.active());
      outcome = fetchWith(rung.transport, downloader, request);
    }
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.code, capCode) << outcome.errorText;
    EXPECT_FALSE(std::filesystem::exists(target())) << "the attempt's file stayed";
    const auto requests = serving->requestsTo("/packages/" + package.name);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().range, rung.kept > 0 ? "bytes=" + std::to_string(rung.kept) + "-" : "");
  }
  // The same attempt against a well-behaved server still delivers the package whole.
  std::filesystem::remove(target());
  if (rung.kept > 0) test_support::writeFile(target(), package.bytes.substr(0, rung.kept));
  FetchRequest request = packageRequest(serving.url("/packages/" + package.name));
  request.verifyPeer = rung.verifyPeer;
  request.policy = rung.policy;
  request.tls12Only = rung.tls12Only;
  request.fallbackUserAgent = rung.fallbackUserAgent;
  Downloader downloader;
  FetchOutcome outcome;
  {
    FileSizeLimit limit(package.size());
    outcome = fetchWith(rung.transport, downloader, request);
  }
  EXPECT_TRUE(outcome.ok) << outcome.code << " " << outcome.errorText;
  EXPECT_EQ(fileMd5(target()), package.md5);
}

INSTANTIATE_TEST_SUITE_P(Rungs, SizeCap, ::testing::ValuesIn(kRungs),
                         [](const ::testing::TestParamInfo<Rung>& row) {
                           std::string name = row.param.name;
                           for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

// The body of an error answer is never the package: not one byte of it reaches the file.
TEST_F(TransportTest, AnErrorPageNeverReachesTheFile) {
  FetchRequest request = packageRequest(server.url("/fault/status:503/packages/" + package.name));
  request.policy = Policy::Restart;
  Downloader downloader;
  FetchOutcome outcome;
  {
    FileSizeLimit limit(1);  // the page has more than one byte
    outcome = fetchCurl(downloader, request);
  }
  EXPECT_EQ(outcome.code, 503) << outcome.errorText;
  EXPECT_FALSE(std::filesystem::exists(target()));
}

}  // namespace
}  // namespace transport_test
