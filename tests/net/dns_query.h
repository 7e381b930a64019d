// Building DNS queries and reading answers in tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace net_test {

std::string dnsQuery(const std::string& name, int type, std::uint16_t id = 0);

struct DnsAnswer {
  bool valid = false;
  std::uint16_t id = 0;
  bool isResponse = false;
  int rcode = -1;
  std::vector<std::string> addresses;  // dotted A records
};
DnsAnswer readDnsAnswer(const std::string& message);

std::string base64Url(const std::string& bytes);

}  // namespace net_test
