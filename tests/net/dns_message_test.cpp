// The demo resolver's DNS wire format: what it accepts and what it answers.
#include <gtest/gtest.h>

#include "dns_message.h"
#include "dns_query.h"

namespace {

using devserver::DnsQuestion;

// Passes hand-built query bytes to the demo resolver's parser and reads its replies back with the
// test helpers, so both directions are checked at byte level. Parsing fills a DnsQuestion, and
// buildDnsAnswer turns that question into a reply. Letter case in the name must survive parsing,
// even though the answers table matches names without regard to case.
TEST(DnsMessage, QueryIsReadBack) {
  DnsQuestion question;
  ASSERT_TRUE(devserver::parseDnsQuery(net_test::dnsQuery("Pkg.Lumora.Test", 28, 0x1234), question));
  EXPECT_EQ(question.id, 0x1234);
  EXPECT_EQ(question.name, "Pkg.Lumora.Test");
  EXPECT_EQ(question.type, 28);
  EXPECT_EQ(question.klass, 1);
}

TEST(DnsMessage, MalformedQueriesAreRefused) {
  const std::string good = net_test::dnsQuery("a.lumora.test", 1);
  std::string response = good;
  // The top bit of byte 2 marks a message as a response.
  response[2] = static_cast<char>(response[2] | 0x80);
  std::string twoQuestions = good;
  // Bytes 4 and 5 hold the question count and bytes 6 and 7 the answer count, high byte first, so
  // changing the low byte is enough.
  twoQuestions[5] = 2;
  std::string withAnswer = good;
  withAnswer[7] = 1;
  // 0xc0 0x0c points to offset 12, which is where the pointer itself stands; following it would
  // never end.
  std::string pointer = good.substr(0, 12) + std::string("\xc0\x0c\x00\x01\x00\x01", 6);
  std::string longLabel = good.substr(0, 12) + std::string(1, 64) + std::string(64, 'a') + std::string("\0\0\1\0\1", 5);
  std::string longName = good.substr(0, 12);
  // Each label of 60 is legal by itself, but five of them with their length bytes take 305 bytes,
  // over the limit of 255.
  for (int i = 0; i < 5; ++i) longName += std::string(1, 60) + std::string(60, 'b');
  longName += std::string("\0\0\1\0\1", 5);
  // The literal is split because "\x03a" would be read as one longer hex escape.
  std::string dotInLabel = good.substr(0, 12) + std::string("\x03" "a.b" "\x00\x00\x01\x00\x01", 9);

  const std::pair<const char*, std::string> rows[] = {
      {"empty", ""},
      {"short header", good.substr(0, 11)},
      {"header only", good.substr(0, 12)},
      {"name cut", good.substr(0, 16)},
      {"type cut", good.substr(0, good.size() - 3)},
      {"response bit", response},
      {"two questions", twoQuestions},
      {"answer in query", withAnswer},
      {"compression pointer", pointer},
      {"label over 63", longLabel},
      {"name over 255", longName},
      {"dot inside a label", dotInLabel},
  };
  for (const auto& row : rows) {
    DnsQuestion question;
    EXPECT_FALSE(devserver::parseDnsQuery(row.second, question)) << row.first;
  }
}

TEST(DnsMessage, AnswersTable) {
  struct Row {
    const char* name;
    int type;
    int rcode;
    int answers;
  };
  // Type 28 under a known domain gives success without addresses, while a foreign name gives rcode
  // 3. "notlumora.test" shows that the suffix has to begin at a label boundary.
  const Row rows[] = {
      {"pkg.lumora.test", 1, 0, 1},  {"LUMORA.TEST", 1, 0, 1},   {"a.b.lumora.test", 1, 0, 1},
      {"pkg.lumora.test", 28, 0, 0}, {"example.com", 1, 3, 0},   {"notlumora.test", 1, 3, 0},
      {"lumora.test.evil", 1, 3, 0},
  };
  for (const auto& row : rows) {
    DnsQuestion question;
    ASSERT_TRUE(devserver::parseDnsQuery(net_test::dnsQuery(row.name, row.type, 0xbeef), question));
    const auto answer = net_test::readDnsAnswer(devserver::buildDnsAnswer(question));
    EXPECT_EQ(answer.id, 0xbeef) << row.name;
    EXPECT_TRUE(answer.isResponse) << row.name;
    EXPECT_EQ(answer.rcode, row.rcode) << row.name;
    EXPECT_EQ(answer.addresses.size(), static_cast<std::size_t>(row.answers)) << row.name;
    if (row.answers == 1) {
      EXPECT_EQ(answer.addresses[0], "127.0.0.1");
    }
  }
}

TEST(DnsMessage, OtherOpcodesAreNotImplemented) {
  std::string query = net_test::dnsQuery("pkg.lumora.test", 1);
  // The opcode sits in bits 3 to 6 and dnsQuery leaves it 0, so OR is enough: 0x01 becomes 0x11.
  // Parsing still succeeds; the refusal is the rcode in the answer.
  query[2] = static_cast<char>(query[2] | (2 << 3));  // opcode 2, status
  DnsQuestion question;
  ASSERT_TRUE(devserver::parseDnsQuery(query, question));
  EXPECT_EQ(net_test::readDnsAnswer(devserver::buildDnsAnswer(question)).rcode, 4);
}

TEST(DnsMessage, Base64UrlDecoding) {
  std::string out;
  EXPECT_TRUE(devserver::decodeBase64Url("AAABAAAB", out));
  EXPECT_EQ(out, std::string("\0\0\1\0\0\1", 6));
  EXPECT_TRUE(devserver::decodeBase64Url("-_8", out));
  // The three characters stand for 62, 63 and 60, which is 18 bits: two bytes, fb and ff, with two
  // zero bits left over. Padding is optional, the "+/" alphabet is refused, and a lone character
  // has too few bits for a byte.
  EXPECT_EQ(out, "\xfb\xff");
  EXPECT_TRUE(devserver::decodeBase64Url("-_8=", out));
  EXPECT_FALSE(devserver::decodeBase64Url("+/8", out));
  EXPECT_FALSE(devserver::decodeBase64Url("A", out));
  EXPECT_FALSE(devserver::decodeBase64Url("AB!C", out));
}

}  // namespace
