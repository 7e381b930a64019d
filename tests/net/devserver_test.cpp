// lumora-devserver's services and fault modes, seen from a plain libcurl client.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>
#include <thread>

#include "dns_query.h"
#include "faults.h"
#include "net/request.h"
#include "net_client.h"
#include "support/dev_server_fixture.h"
#include "support/temp_dir.h"

namespace {

using net_test::fetch;
using net_test::FetchOptions;

// The cases start the development server in this process and check its answers through
// net_test::fetch, which reports curl's result code next to the HTTP status, headers and body. A
// fault is chosen either by a /fault/ prefix in the URL or by setFault on the server object, and
// the server's own request records show what arrived. Most cases share a fixture with one package
// of known bytes; the listener and start-up cases build their own servers. Where a case needs
// input that libcurl would not send, rawExchange writes the bytes over TLS itself.
std::string patternBytes(std::size_t size) {
  std::string out(size, '\0');
  // The values start 7, 138, 18 and repeat only after 251 bytes, so a body that is shifted by less
  // than that does not match.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + 7) % 251);
  return out;
}

// The order of the members matters: root is built before the server that serves it and removed
// after it. SetUp writes the package when the server already exists, so the server has to look for
// files at the time of a request.
class DevServerTest : public ::testing::Test {
 protected:
  void SetUp() override { test_support::writeFile(root / kPackage, package); }

  static constexpr const char* kPackage = "lumora_7.0.1_amd64.deb";
  const std::string package = patternBytes(20000);
  test_support::TempDir root;
  test_support::TestServer server{root.path()};
  std::string packagePath = std::string("/packages/") + kPackage;
};

TEST_F(DevServerTest, PackagesWithByteRanges) {
  auto whole = fetch(server.url(packagePath));
  EXPECT_EQ(whole.code, CURLE_OK);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, package);

  struct Row {
    const char* range;
    long status;
    std::size_t first;
    std::size_t length;
    const char* contentRange;
  };
  // An end past the file is cut to the last byte: 19000-30000 becomes 19000-19999, which is 1000
  // bytes. A suffix counts from the end, so -5 starts at 20000 - 5 = 19995. A start at or past
  // 20000 is refused with 416, and the header then gives just the size.
  const Row rows[] = {
      {"bytes=19990-", 206, 19990, 10, "bytes 19990-19999/20000"},
      {"bytes=0-", 206, 0, 20000, "bytes 0-19999/20000"},
      {"bytes=100-199", 206, 100, 100, "bytes 100-199/20000"},
      {"bytes=19000-30000", 206, 19000, 1000, "bytes 19000-19999/20000"},
      {"bytes=-5", 206, 19995, 5, "bytes 19995-19999/20000"},
      {"bytes=20000-", 416, 0, 0, "bytes */20000"},
      {"bytes=99999-", 416, 0, 0, "bytes */20000"},
  };
  for (const auto& row : rows) {
    FetchOptions options;
    options.headers = {std::string("Range: ") + row.range};
    const auto got = fetch(server.url(packagePath), options);
    EXPECT_EQ(got.status, row.status) << row.range;
    EXPECT_EQ(got.header("Content-Range"), row.contentRange) << row.range;
    if (row.status == 206) {
      EXPECT_EQ(got.body, package.substr(row.first, row.length)) << row.range;
    }
  }
}

TEST_F(DevServerTest, OnlyPlainFilesOfTheRootAreServed) {
  test_support::TempDir outside;
  test_support::writeFile(outside / "secret", "secret");
  std::filesystem::create_symlink(outside / "secret", root / "link.deb");
  test_support::writeFile(root / ".hidden", "hidden");
  // The first path decodes to one that climbs out of the packages directory. Links, hidden files
  // and the directory itself get the same 404 as a name that does not exist, so the status does
  // not tell them apart.
  for (const char* path : {"/packages/..%2F..%2Fetc%2Fpasswd", "/packages/link.deb", "/packages/.hidden",
                           "/packages/", "/packages/missing.deb", "/nothing"}) {
    const auto got = fetch(server.url(path));
    EXPECT_EQ(got.status, 404) << path;
    EXPECT_EQ(got.body.find("secret"), std::string::npos);
  }
}

TEST_F(DevServerTest, ConfigurationDescribesTheDemoPackage) {
  FetchOptions post;
  post.method = "POST";
  post.body = "{}";
  const auto got = fetch(server.url("/api/config/second"), post);
  ASSERT_EQ(got.status, 200);
  const auto config = nlohmann::json::parse(got.body);
  // The version matches the middle part of the package's file name, and the URL is absolute, so a
  // client can use it as it stands.
  EXPECT_EQ(config.at("version"), "7.0.1");
  EXPECT_EQ(config.at("url"), server.url(packagePath));
  EXPECT_EQ(config.at("size"), package.size());
  EXPECT_EQ(config.at("subject"), nlohmann::json::array({"Lumora Demo Signer"}));
  EXPECT_EQ(config.at("md5").get<std::string>().size(), 32u);

  // The package downloads and matches the digest the configuration promised.
  EXPECT_EQ(fetch(config.at("url")).body, package);

  // A config.json in the root replaces the generated answer as it is, even when it is written
  // while the server runs.
  test_support::writeFile(root / "config.json", R"({"version":"custom"})");
  EXPECT_EQ(fetch(server.url("/api/config/third"), post).body, R"({"version":"custom"})");
  // Without the POST options the same route refuses the request.
  EXPECT_EQ(fetch(server.url("/api/config/primary")).status, 405);
}

// The agreement link of the window and lumora-install leads somewhere on a development server.
TEST_F(DevServerTest, PrivacyAgreementPage) {
  const auto page = fetch(server.url("/legal/privacy-agreement"));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<h1>Lumora User Privacy Agreement</h1>"), std::string::npos);
}

// With no package there is nothing to describe, so the route answers 404 instead of a
// configuration with empty fields.
TEST(DevServerEmptyRoot, ConfigurationWithoutPackageIs404) {
  test_support::TempDir root;
  test_support::TestServer server(root.path());
  FetchOptions post;
  post.method = "POST";
  EXPECT_EQ(fetch(server.url("/api/config/primary"), post).status, 404);
}

// The curl code and the HTTP status are kept apart because a transfer can break after a good
// status line: a cut body has status 200 and still an error code. Status 0 means that no status
// line arrived, and a null contains skips the text check.
struct FaultRow {
  const char* text;
  CURLcode code;
  long status;
  std::size_t bodySize;  // SIZE_MAX: not checked
  const char* contains;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FaultRow. Without it, a failure would print the raw bytes of the struct.
void PrintTo(const FaultRow& row, std::ostream* out) { *out << row.text; }

class FaultModes : public DevServerTest, public ::testing::WithParamInterface<FaultRow> {};

TEST_P(FaultModes, DoWhatTheySay) {
  const FaultRow& row = GetParam();
  FetchOptions options;
  // Only a row that ends by the client's own timeout gets a short one; the rest keep the
  // default, so a loaded machine does not turn a slow answer into a timeout.
  if (row.code == CURLE_OPERATION_TIMEDOUT) options.timeoutMs = 3000;
  // The row's text becomes a path prefix, as in /fault/close:700/packages/lumora_7.0.1_amd64.deb.
  const auto got = fetch(server.url(std::string("/fault/") + row.text + packagePath), options);
  EXPECT_EQ(got.code, row.code) << curl_easy_strerror(got.code);
  EXPECT_EQ(got.status, row.status);
  if (row.bodySize != SIZE_MAX) {
    EXPECT_EQ(got.body.size(), row.bodySize);
  }
  if (row.contains) {
    EXPECT_NE(got.body.find(row.contains), std::string::npos);
  }
  ASSERT_FALSE(server->requests().empty());
  // The record holds the path without the fault prefix, so requests can be looked up by the plain
  // path whatever fault was asked for.
  EXPECT_EQ(server->requests()[0].path, packagePath);
}

// Close, reset and stall each deliver 700 bytes and differ in how they end: close falls short of
// the announced length, reset breaks the connection, and stall keeps it open until the client's
// 3000 ms are over. The 5000 ms of slow outlast that limit before any status arrives, hence 0. The
// redirect row sees the 302 itself because the default options do not follow it.
INSTANTIATE_TEST_SUITE_P(
    Table, FaultModes,
    ::testing::Values(FaultRow{"status:503", CURLE_OK, 503, SIZE_MAX, "fault"},
                      FaultRow{"notfound", CURLE_OK, 404, SIZE_MAX, nullptr},
                      FaultRow{"empty", CURLE_OK, 200, 0, nullptr},
                      FaultRow{"notjson", CURLE_OK, 200, SIZE_MAX, "not JSON"},
                      FaultRow{"close:700", CURLE_PARTIAL_FILE, 200, 700, nullptr},
                      FaultRow{"reset:700", CURLE_RECV_ERROR, 200, 700, nullptr},
                      FaultRow{"stall:700", CURLE_OPERATION_TIMEDOUT, 200, 700, nullptr},
                      FaultRow{"slow:5000", CURLE_OPERATION_TIMEDOUT, 0, 0, nullptr},
                      FaultRow{"html", CURLE_OK, 200, 500, "<html>"},
                      FaultRow{"challenge:1", CURLE_OK, 200, 2000, "EO-Bot-Js-Token"},
                      FaultRow{"challenge:2", CURLE_OK, 200, 2000, "EO_Bot_Ssid"},
                      FaultRow{"challenge:3", CURLE_OK, 200, 2000, "__tst_status"},
                      FaultRow{"challenge:solveChallenge", CURLE_OK, 200, 2000, "solveChallenge"},
                      FaultRow{"redirect:2", CURLE_OK, 302, SIZE_MAX, nullptr}),
    [](const ::testing::TestParamInfo<FaultRow>& row) {
      // Test names may hold only letters, digits and underscores, so status:503 becomes
      // status_503. Two rows must not become equal this way, since GoogleTest demands unique
      // names.
      std::string name = row.param.text;
      for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST_F(DevServerTest, LongerBodyIsThePackageAndMoreWithItsLength) {
  const auto got = fetch(server.url("/fault/longer:300" + packagePath));
  // The result code and the size together prove the announced length is 20300: with a larger one
  // curl would report a partial file, and with a smaller one it would stop early.
  EXPECT_EQ(got.code, CURLE_OK);
  EXPECT_EQ(got.status, 200);
  ASSERT_EQ(got.body.size(), package.size() + 300);
  EXPECT_EQ(got.body.compare(0, package.size(), package), 0);
}

TEST_F(DevServerTest, WrongContentHasTheSameSizeAndNoEqualByte) {
  const auto got = fetch(server.url("/fault/wrong" + packagePath));
  ASSERT_EQ(got.body.size(), package.size());
  // An assertion ends the loop at the first equal byte, where an expectation could report
  // thousands of them.
  for (std::size_t i = 0; i < package.size(); ++i) ASSERT_NE(got.body[i], package[i]) << i;
}

TEST_F(DevServerTest, RedirectChains) {
  FetchOptions followFour;
  followFour.maxRedirects = 4;
  auto got = fetch(server.url("/fault/redirect:4" + packagePath), followFour);
  EXPECT_EQ(got.code, CURLE_OK);
  EXPECT_EQ(got.body, package);
  // Four redirects and the final answer make five requests, all recorded under the same plain
  // path.
  EXPECT_EQ(server->requestsTo(packagePath).size(), 5u);

  // One hop more than the client allows ends in curl's own error.
  got = fetch(server.url("/fault/redirect:5" + packagePath), followFour);
  EXPECT_EQ(got.code, CURLE_TOO_MANY_REDIRECTS);
}

TEST_F(DevServerTest, InProcessFaultsCountAndYieldToTheUrl) {
  // The count of 2 is used up by the two plain requests that get 500. The requests with a fault in
  // their URL, even the fault none, follow the URL and take nothing from the count, so the third
  // plain request gets the package again.
  ASSERT_TRUE(server->setFault("/packages/", "status:500", 2));
  EXPECT_EQ(fetch(server.url("/fault/none" + packagePath)).status, 200);
  EXPECT_EQ(fetch(server.url(packagePath)).status, 500);
  EXPECT_EQ(fetch(server.url("/fault/empty" + packagePath)).body, "");
  EXPECT_EQ(fetch(server.url(packagePath)).status, 500);
  EXPECT_EQ(fetch(server.url(packagePath)).status, 200);

  ASSERT_TRUE(server->setFault("/packages/", "notfound"));
  server->clearFaults();
  EXPECT_EQ(fetch(server.url(packagePath)).status, 200);
  // setFault checks its text and returns false for a status out of range or an unknown name.
  EXPECT_FALSE(server->setFault("/packages/", "status:99"));
  EXPECT_FALSE(server->setFault("/packages/", "explode"));
}

TEST_F(DevServerTest, FaultAfterARangeCountsFromTheRange) {
  FetchOptions options;
  options.headers = {"Range: bytes=1000-"};
  const auto got = fetch(server.url("/fault/close:10" + packagePath), options);
  EXPECT_EQ(got.status, 206);
  // The 10 bytes are counted from the start of the range, so bytes 1000 to 1009 arrive.
  EXPECT_EQ(got.body, package.substr(1000, 10));
}

// A misspelt fault must not fall back to the normal answer, or a test relying on it would pass
// without its fault. A number can also be out of range for one fault only: redirect:0 is refused,
// while reset:0 is valid.
TEST_F(DevServerTest, UnknownFaultIsABadRequest) {
  for (const char* text : {"/fault/explode", "/fault/status:abc", "/fault/stall:-1", "/fault/challenge:9",
                           "/fault/redirect:0"}) {
    EXPECT_EQ(fetch(server.url(std::string(text) + packagePath)).status, 400) << text;
  }
}

TEST_F(DevServerTest, StopEndsAStalledAnswer) {
  ASSERT_TRUE(server->setFault("/packages/", "stall:10"));
  net_test::FetchResult got;
  // The fetch blocks until the server stops, so it needs its own thread. Its result may be read
  // only after the join.
  std::thread client([&] {
    FetchOptions options;
    options.timeoutMs = 30000;  // only the stop can end the answer before the case's time runs out
    got = fetch(server.url(packagePath), options);
  });
  // Waits up to 2000 × 5 ms = 10 s for the request to be recorded, which happens before its answer
  // ends. Stopping earlier could mean that no answer was under way.
  for (int i = 0; i < 2000 && server->requests().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto seen = server->requests();
  server->stop();
  client.join();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].fault, "stall:10");
  // Cut off by the stop: neither a whole answer nor the client giving up after its 30 s.
  EXPECT_NE(got.code, CURLE_OK);
  EXPECT_NE(got.code, CURLE_OPERATION_TIMEDOUT);
  // The stop may come before all 10 bytes are out, so any shorter beginning of the package is
  // accepted too.
  EXPECT_LE(got.body.size(), 10u);
  EXPECT_EQ(got.body, package.substr(0, got.body.size()));
}

TEST_F(DevServerTest, TelemetryUploadsAreStored) {
  // This case drives a curl handle directly, so the global setup has to come before
  // curl_easy_init.
  request::ensureCurlGlobalInit();
  CURL* curl = curl_easy_init();
  curl_mime* form = curl_mime_init(curl);
  curl_mimepart* part = curl_mime_addpart(form);
  curl_mime_name(part, "data");
  curl_mime_data(part, "{\"a\": 1}", CURL_ZERO_TERMINATED);
  part = curl_mime_addpart(form);
  curl_mime_name(part, "file");
  curl_mime_filename(part, "../../escape.log");
  curl_mime_data(part, "log bytes", CURL_ZERO_TERMINATED);
  const std::string ca = test_support::pkiFile("tls-ca.pem");
  const std::string url = server.url("/telemetry/upload");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(curl, CURLOPT_MIMEPOST, form);
  std::string answer;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, request::requestCallback);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
  // The handle uses the form during the transfer, so it is freed only once that is over.
  curl_mime_free(form);
  curl_easy_cleanup(curl);

  EXPECT_EQ(answer, R"({"status":"ok","id":1})");
  EXPECT_EQ(test_support::readFile(root / "telemetry" / "1" / "data.json"), "{\"a\": 1}");
  // The content is stored under the fixed name "file"; the name the client sent is kept as text in
  // the upload record.
  EXPECT_EQ(test_support::readFile(root / "telemetry" / "1" / "file"), "log bytes");
  EXPECT_FALSE(std::filesystem::exists(root.path().parent_path() / "escape.log"));
  const auto uploads = server->telemetryUploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].fileName, "../../escape.log");

  FetchOptions notMultipart;
  notMultipart.method = "POST";
  notMultipart.body = "data=1";
  // A POST that is not multipart is a bad request, while a GET is refused for its method.
  EXPECT_EQ(fetch(url, notMultipart).status, 400);
  EXPECT_EQ(fetch(url).status, 405);
}

TEST_F(DevServerTest, TelemetryNumberingContinuesAfterEarlierRuns) {
  // The server is already running when these directories appear, so the next number, 3, has to
  // come from what is on disk and not from a count taken at start.
  std::filesystem::create_directories(root / "telemetry" / "1");
  std::filesystem::create_directories(root / "telemetry" / "2");
  EXPECT_TRUE(request::requestMultipart(server.url("/telemetry/upload"), "x", ""));
  EXPECT_EQ(test_support::readFile(root / "telemetry" / "3" / "data.json"), "x");
}

TEST_F(DevServerTest, ClearRecordsForgetsWhatArrivedEvenWhileAnswering) {
  EXPECT_EQ(fetch(server.url(packagePath)).status, 200);
  EXPECT_TRUE(request::requestMultipart(server.url("/telemetry/upload"), "x", ""));
  ASSERT_TRUE(server->setFault("/packages/", "slow:300"));
  std::thread slow([&] { EXPECT_EQ(fetch(server.url(packagePath)).status, 200); });
  while (server->requests().size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The third record belongs to the slow request, after one download and one upload. Its 300 ms
  // delay leaves time to clear the lists before the answer is finished.
  server->clearRecords();
  slow.join();
  // The answer that was under way is not written back into the fresh list.
  EXPECT_TRUE(server->requests().empty());
  EXPECT_TRUE(server->telemetryUploads().empty());
  // Clearing touches the records in memory; the stored upload stays on disk.
  EXPECT_EQ(test_support::readFile(root / "telemetry" / "1" / "data.json"), "x");

  server->clearFaults();
  EXPECT_EQ(fetch(server.url(packagePath)).status, 200);
  ASSERT_EQ(server->requests().size(), 1u);
  EXPECT_EQ(server->requests()[0].path, packagePath);
}

TEST_F(DevServerTest, DnsOverHttpsGetAndPost) {
  const std::string query = net_test::dnsQuery("pkg.lumora.test", 1);
  // A GET carries the query as base64url text in the URL, and the POST below sends the same kind
  // of message as raw bytes in its body.
  auto got = fetch(server.url("/dns-query?dns=" + net_test::base64Url(query)));
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.header("Content-Type"), "application/dns-message");
  auto answer = net_test::readDnsAnswer(got.body);
  EXPECT_EQ(answer.rcode, 0);
  EXPECT_EQ(answer.addresses, std::vector<std::string>{"127.0.0.1"});

  FetchOptions post;
  post.method = "POST";
  post.headers = {"Content-Type: application/dns-message"};
  post.body = net_test::dnsQuery("example.org", 1);
  got = fetch(server.url("/dns-query"), post);
  ASSERT_EQ(got.status, 200);
  // Code 3 is DNS's "no such name". The HTTP status is still 200, because a DNS error travels
  // inside the message.
  EXPECT_EQ(net_test::readDnsAnswer(got.body).rcode, 3);

  const auto seen = server->requestsTo("/dns-query");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].dnsName, "pkg.lumora.test");
  EXPECT_EQ(seen[1].dnsName, "example.org");
}

TEST_F(DevServerTest, MalformedDnsRequestsAre4xx) {
  FetchOptions post;
  post.method = "POST";
  post.headers = {"Content-Type: application/dns-message"};
  // Three bytes are less than the 12-byte header of a DNS message. The 300 bytes below are long
  // enough for a header but make no valid query.
  post.body = "\x01\x02\x03";
  EXPECT_EQ(fetch(server.url("/dns-query"), post).status, 400);
  post.body = std::string(300, '\xff');
  EXPECT_EQ(fetch(server.url("/dns-query"), post).status, 400);
  post.headers = {"Content-Type: text/plain"};
  // The query itself is valid here, so only the content type can cause the 415.
  post.body = net_test::dnsQuery("pkg.lumora.test", 1);
  EXPECT_EQ(fetch(server.url("/dns-query"), post).status, 415);
  EXPECT_EQ(fetch(server.url("/dns-query")).status, 400);
  EXPECT_EQ(fetch(server.url("/dns-query?dns=!!!")).status, 400);
  // This is valid base64url, but it decodes to 5 bytes, again too few for a DNS header.
  EXPECT_EQ(fetch(server.url("/dns-query?dns=" + net_test::base64Url("short"))).status, 400);
  // Still answering afterwards.
  EXPECT_EQ(fetch(server.url("/dns-query?dns=" + net_test::base64Url(net_test::dnsQuery("a.lumora.test", 1)))).status,
            200);
}

// Sends raw bytes over TLS and returns whatever comes back.
std::string rawExchange(int port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The text does not begin like an HTTP answer, so the caller's comparison fails and shows it.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return "connect failed";
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  std::string reply;
  if (SSL_connect(ssl) == 1 && SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0) {
    char buffer[4096];
    int n = 0;
    while ((n = SSL_read(ssl, buffer, sizeof buffer)) > 0) {
      reply.append(buffer, static_cast<std::size_t>(n));
      // The status line is all the caller needs. Reading on could block if the server keeps the
      // connection open.
      if (reply.find("\r\n\r\n") != std::string::npos) break;
    }
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return reply;
}

TEST_F(DevServerTest, MalformedRequestsGet4xxAndTheServerLivesOn) {
  // The binary row gives its length, 11, because a string built from the literal alone would end
  // at the first zero byte.
  const std::pair<const char*, std::string> rows[] = {
      {"garbage line", "GARBAGE\r\n\r\n"},
      {"no version", "GET /packages/x\r\n\r\n"},
      {"binary", std::string("\x16\x03\x01\x00\xff\x00\x00\r\n\r\n", 11)},
      {"long target", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"long header", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'b') + "\r\n\r\n"},
      {"bad range", "GET " + packagePath + " HTTP/1.1\r\nHost: x\r\nRange: bytes=abc\r\n\r\n"},
      {"bad length", "POST /api/config/primary HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n"},
      {"bad chunk", "POST /api/config/primary HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
      {"huge length", "POST /api/config/primary HTTP/1.1\r\nHost: x\r\nContent-Length: 999999999999\r\n\r\n"},
      {"unknown method", "BREW /packages/x HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const auto& row : rows) {
    const std::string reply = rawExchange(server->port(), row.second);
    // The ten characters compared end in the first digit of the status, so any 4xx passes. An
    // empty reply counts as a mismatch and does not throw.
    EXPECT_EQ(reply.compare(0, 10, "HTTP/1.1 4"), 0) << row.first << ": " << reply.substr(0, 40);
  }
  EXPECT_EQ(fetch(server.url(packagePath)).body, package);
}

TEST(DevServerListeners, Tls12OnlyListener) {
  test_support::TempDir root;
  test_support::writeFile(root / "a.deb", "abc");
  // The last argument limits the server to TLS 1.2. The default client adapts to it, while one
  // that insists on TLS 1.3 fails in the handshake, before any HTTP status exists.
  test_support::TestServer server(root.path(), test_support::ServerCertificate::Development, true);
  EXPECT_EQ(fetch(server.url("/packages/a.deb")).body, "abc");
  EXPECT_EQ(server->requests().at(0).tlsVersion, "TLSv1.2");
  FetchOptions tls13;
  tls13.tls13Only = true;
  EXPECT_EQ(fetch(server.url("/packages/a.deb"), tls13).code, CURLE_SSL_CONNECT_ERROR);
}

TEST(DevServerListeners, UnrelatedCaListener) {
  test_support::TempDir root;
  test_support::writeFile(root / "a.deb", "abc");
  test_support::TestServer server(root.path(), test_support::ServerCertificate::UnrelatedCa);
  EXPECT_EQ(fetch(server.url("/packages/a.deb")).code, CURLE_PEER_FAILED_VERIFICATION);
  FetchOptions otherCa;
  otherCa.caFile = test_support::pkiFile("other-ca.pem");
  // The same server works once its own CA is given, which shows that the failure above came from
  // trust alone and not from a broken certificate.
  EXPECT_EQ(fetch(server.url("/packages/a.deb"), otherCa).body, "abc");
}

TEST(DevServerStart, ReportsWhyItCannotStart) {
  test_support::TempDir root;
  std::string error;
  // Constructing a server with bad settings does not fail; start returns false and puts the reason
  // in error.
  devserver::DevServer noRoot({(root / "missing").string(), 0, test_support::pkiFile("server.pem"),
                               test_support::pkiFile("server.key"), false, nullptr});
  EXPECT_FALSE(noRoot.start(error));
  EXPECT_NE(error.find("not a directory"), std::string::npos);

  // The certificate and the key are each from a different pair, so they cannot be used together.
  devserver::DevServer wrongKey({root.str(), 0, test_support::pkiFile("server.pem"),
                                 test_support::pkiFile("other-server.key"), false, nullptr});
  EXPECT_FALSE(wrongKey.start(error));
  EXPECT_NE(error.find("cannot use certificate"), std::string::npos);

  // This server must stay alive while the next one asks for its port by number, not with 0.
  test_support::TestServer first(root.path());
  devserver::DevServer samePort({root.str(), first->port(), test_support::pkiFile("server.pem"),
                                 test_support::pkiFile("server.key"), false, nullptr});
  EXPECT_FALSE(samePort.start(error));
  EXPECT_NE(error.find("cannot listen"), std::string::npos);
}

TEST(DevServerFaults, TextRoundTrip) {
  for (const char* text : {"none", "status:418", "empty", "notjson", "close", "close:5", "reset:0", "stall:9",
                           "slow:10", "wrong", "html", "challenge:2", "redirect:6", "endless", "longer",
                           "longer:5"}) {
    devserver::Fault fault;
    ASSERT_TRUE(devserver::parseFault(text, fault)) << text;
    devserver::Fault again;
    ASSERT_TRUE(devserver::parseFault(devserver::faultText(fault), again)) << text;
    // The two texts made by faultText are compared with each other and not with the input, so a
    // fault may be written in another form as long as that form is stable.
    EXPECT_EQ(devserver::faultText(again), devserver::faultText(fault)) << text;
  }
}

}  // namespace
