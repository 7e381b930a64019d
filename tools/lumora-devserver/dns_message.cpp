/*
 * Turns a DNS query in wire format into a question and builds the matching reply, without keeping
 * any state. parseDnsQuery has to succeed first, because buildDnsAnswer takes the id, the flags
 * and the raw question bytes from its result and checks none of them again. decodeBase64Url is
 * independent of both and turns base64url text into bytes.
 */
#include "dns_message.h"

#include <cctype>
#include <vector>

namespace devserver {
namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kClassIn = 1;
constexpr int kRcodeNxDomain = 3;
constexpr int kRcodeNotImplemented = 4;

// Reads big-endian without a bounds check: the caller must know that at + 1 is inside the string.
// The casts keep bytes above 0x7f from being sign-extended.
std::uint16_t read16(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) |
                                    static_cast<unsigned char>(bytes[at + 1]));
}

void put16(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value >> 8);
  out += static_cast<char>(value & 0xff);
}

std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

bool parseDnsQuery(const std::string& message, DnsQuestion& question) {
  if (message.size() < kHeaderSize || message.size() > 65535) return false;
  // Clears what an earlier parse left, since the name is built by appending. After a failure the
  // question may be partly filled.
  question = DnsQuestion{};
  question.id = read16(message, 0);
  question.flags = read16(message, 2);
  if (question.flags & 0x8000) return false;  // a response, not a query
  if (read16(message, 4) != 1) return false;  // exactly one question
  if (read16(message, 6) != 0) return false;  // queries carry no answers

  std::size_t at = kHeaderSize;
  std::size_t nameLength = 0;
  std::vector<std::string> labels;
  // For lumora.test the name starts at 12: length 6 moves to 19, length 4 to 24, and the zero byte
  // ends it at 25. Type and class then take 25 to 28.
  for (;;) {
    if (at >= message.size()) return false;
    const auto length = static_cast<unsigned char>(message[at]);
    ++at;
    if (length == 0) break;
    if (length > 63) return false;  // compression pointers and reserved label types
    if (at + length > message.size()) return false;
    nameLength += length + 1u;
    if (nameLength > 255) return false;
    std::string label = message.substr(at, length);
    for (char c : label) {
      // Keep the text form unambiguous: a dot inside a label would change its meaning.
      if (c == '.' || !std::isprint(static_cast<unsigned char>(c))) return false;
    }
    labels.push_back(std::move(label));
    at += length;
  }
  if (at + 4 > message.size()) return false;
  question.type = read16(message, at);
  question.klass = read16(message, at + 2);
  at += 4;
  for (const auto& label : labels) {
    if (!question.name.empty()) question.name += '.';
    question.name += label;
  }
  // Bytes after the question are ignored, and the question is kept raw so the reply can echo it
  // with its letter case.
  question.questionBytes = message.substr(kHeaderSize, at - kHeaderSize);
  return true;
}

bool isLumoraTestName(const std::string& name) {
  const std::string lower = lowerCase(name);
  const std::string zone = "lumora.test";
  if (lower == zone) return true;
  // The dot belongs to the comparison: api.lumora.test matches, xlumora.test does not. The size
  // check comes first so that the subtraction cannot wrap.
  return lower.size() > zone.size() + 1 && lower.compare(lower.size() - zone.size() - 1, std::string::npos,
                                                         "." + zone) == 0;
}

std::string buildDnsAnswer(const DnsQuestion& question) {
  const int opcode = (question.flags >> 11) & 0x0f;
  const bool ours = isLumoraTestName(question.name);
  int rcode = 0;
  bool answer = false;
  if (opcode != 0) {
    rcode = kRcodeNotImplemented;
  } else if (!ours) {
    rcode = kRcodeNxDomain;
  } else {
    // An AAAA question for one of our names keeps rcode 0 but gets no record, which tells the
    // client that the name exists without such data.
    answer = question.type == kTypeA && question.klass == kClassIn;
  }

  std::uint16_t flags = 0x8000;                        // QR: a response
  flags |= static_cast<std::uint16_t>(opcode << 11);
  if (ours && opcode == 0) flags |= 0x0400;            // AA: we own lumora.test
  flags |= question.flags & 0x0100;                    // RD copied
  flags |= 0x0080;                                     // RA
  // An A query with RD set gives 0x8580 for a name of ours and 0x8183 for a foreign one.
  flags |= static_cast<std::uint16_t>(rcode);

  std::string out;
  put16(out, question.id);
  put16(out, flags);
  put16(out, 1);
  put16(out, answer ? 1 : 0);
  put16(out, 0);
  put16(out, 0);
  out += question.questionBytes;
  if (answer) {
    put16(out, 0xc00c);  // the name of the question
    put16(out, kTypeA);
    put16(out, kClassIn);
    // The TTL is a 32-bit field, written as a high half of 0 and a low half of 60.
    put16(out, 0);
    put16(out, 60);      // TTL
    put16(out, 4);
    // The explicit length is needed because the address contains zero bytes, at which a plain C
    // string would end.
    out += std::string("\x7f\x00\x00\x01", 4);
  }
  return out;
}

bool decodeBase64Url(const std::string& text, std::string& out) {
  std::string input = text;
  while (!input.empty() && input.back() == '=') input.pop_back();
  // A single leftover character carries 6 bits, too few for a byte.
  if (input.size() % 4 == 1) return false;
  out.clear();
  unsigned int buffer = 0;
  int bits = 0;
  for (char c : input) {
    int value;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
    else if (c >= '0' && c <= '9') value = c - '0' + 52;
    else if (c == '-') value = 62;
    else if (c == '_') value = 63;
    else return false;
    // Each character adds 6 bits and a byte leaves once 8 are there. "AQI" gives 18 bits, so 0x01
    // and 0x02 come out and the last 2 bits are dropped. Older bits shifted off the top have
    // already been written.
    buffer = (buffer << 6) | static_cast<unsigned int>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  return true;
}

}  // namespace devserver
