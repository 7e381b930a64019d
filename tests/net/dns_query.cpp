/*
 * Builds the bytes of a one-question DNS query, reads a reply back into plain fields, and encodes
 * bytes as unpadded base64url. The helpers keep no state and work on std::string as a byte buffer,
 * with numbers of two bytes stored high byte first.
 */
#include "dns_query.h"

namespace net_test {
namespace {

// The cast keeps bytes from 0x80 up positive; a signed char would spoil the shifts and masks built
// on this.
int byteAt(const std::string& bytes, std::size_t at) { return static_cast<unsigned char>(bytes[at]); }
int word(const std::string& bytes, std::size_t at) { return byteAt(bytes, at) << 8 | byteAt(bytes, at + 1); }

}  // namespace

std::string dnsQuery(const std::string& name, int type, std::uint16_t id) {
  std::string out;
  out += static_cast<char>(id >> 8);
  out += static_cast<char>(id & 0xff);
  out += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);  // RD, one question
  std::size_t start = 0;
  // Writes each label behind its length: "a.lumora.test" becomes 1 a, 6 lumora, 4 test, and the
  // zero after the loop ends the name.
  while (start <= name.size()) {
    const auto dot = name.find('.', start);
    const std::string label = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    out += static_cast<char>(label.size());
    out += label;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  out += '\0';
  out += static_cast<char>(type >> 8);
  out += static_cast<char>(type & 0xff);
  out += std::string("\x00\x01", 2);
  return out;
}

// Sets valid only after the last record has been read. A message cut short returns early with
// valid false, though the fields and addresses read so far stay filled in.
DnsAnswer readDnsAnswer(const std::string& message) {
  DnsAnswer answer;
  if (message.size() < 12) return answer;
  answer.id = static_cast<std::uint16_t>(word(message, 0));
  answer.isResponse = (byteAt(message, 2) & 0x80) != 0;
  answer.rcode = byteAt(message, 3) & 0x0f;
  const int answers = word(message, 6);
  std::size_t at = 12;
  while (at < message.size() && message[at] != '\0') at += static_cast<std::size_t>(byteAt(message, at)) + 1;
  at += 5;  // terminator, type, class
  for (int i = 0; i < answers; ++i) {
    // Twelve bytes are the fixed part of a record whose name is a two-byte pointer: name 2, type
    // 2, class 2, lifetime 4, length 2. A name written out in full would shift these offsets.
    if (at + 12 > message.size()) return answer;
    const int type = word(message, at + 2);
    const std::size_t length = static_cast<std::size_t>(word(message, at + 10));
    at += 12;
    if (at + length > message.size()) return answer;
    if (type == 1 && length == 4) {
      answer.addresses.push_back(std::to_string(byteAt(message, at)) + "." + std::to_string(byteAt(message, at + 1)) +
                                 "." + std::to_string(byteAt(message, at + 2)) + "." +
                                 std::to_string(byteAt(message, at + 3)));
    }
    at += length;
  }
  answer.valid = true;
  return answer;
}

std::string base64Url(const std::string& bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned int buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // Old bits may run off the top of the unsigned buffer; only the lowest ones not yet written
    // matter.
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(buffer >> bits) & 0x3f];
    }
  }
  // Left-over bits are filled up with zeros on the right: the single byte 0xfb gives "-" and then
  // binary 11 becomes 110000, which is "w".
  if (bits > 0) out += kAlphabet[(buffer << (6 - bits)) & 0x3f];
  return out;
}

}  // namespace net_test
