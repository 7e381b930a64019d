// The DNS wire format, as much of it as a DNS-over-HTTPS test resolver needs: read one
// question, answer it. Pure functions on byte strings; malformed input is reported, never
// read past.
#pragma once

#include <cstdint>
#include <string>

namespace devserver {

struct DnsQuestion {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::string name;            // labels joined with '.', as sent (letter case kept)
  std::uint16_t type = 0;      // 1 A, 28 AAAA, ...
  std::uint16_t klass = 0;     // 1 IN
  std::string questionBytes;   // the question section exactly as received
};

// False for anything that is not a standard query with exactly one well-formed question.
bool parseDnsQuery(const std::string& message, DnsQuestion& question);

// True for "lumora.test" and every name under it, ignoring letter case.
bool isLumoraTestName(const std::string& name);

// The answer: names under lumora.test have an A record 127.0.0.1 (other types: no data),
// every other name is NXDOMAIN.
std::string buildDnsAnswer(const DnsQuestion& question);

// RFC 4648 base64url, padding optional. False on any other character or a bad length.
bool decodeBase64Url(const std::string& text, std::string& out);

}  // namespace devserver
