// The QtNetwork transport against the development server, where it goes beyond what both
// transports promise (transport_contract_test.cpp): the browser's User-Agent of the last
// session rung. Skipped in a build without Qt, where the transport is absent.
#include "net/downloader.h"
#include "transport_fixture.h"

namespace transport_test {
namespace {

class PlatformHttpTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    if (!transportBuilt(Transport::QtNetwork)) GTEST_SKIP() << "built without Qt";
  }

  Downloader downloader;
};

TEST_F(PlatformHttpTest, FallbackRungSendsTheBrowsersUserAgentOverTheConfiguredOne) {
  const std::string browser =
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/120.0.0.0 Safari/537.36";
  auto request = packageRequest();
  request.userAgent = "ConfiguredAgent/2";
  request.fallbackUserAgent = true;
  const auto outcome = fetchQt(downloader, request);
  ASSERT_TRUE(outcome.ok) << outcome.errorText;
  EXPECT_EQ(fileMd5(target()), package.md5);
  EXPECT_EQ(server->requests().back().userAgent, browser);
}

}  // namespace
}  // namespace transport_test
