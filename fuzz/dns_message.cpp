// lumora-devserver's DNS-over-HTTPS resolver reads DNS messages from any client: as a POST
// body, or base64url in the dns= parameter of a GET. The first input byte picks the form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dns_message.h"

namespace {

void checkQuery(const std::string& message) {
  devserver::DnsQuestion question;
  if (!devserver::parseDnsQuery(message, question)) return;
  // The question section is the one read, exactly as sent.
  if (question.questionBytes.size() < 5 || message.compare(12, question.questionBytes.size(), question.questionBytes) != 0) {
    std::abort();
  }
  if (question.name.size() > 254) std::abort();
  if (question.flags & 0x8000) std::abort();

  const std::string answer = devserver::buildDnsAnswer(question);
  const bool ours = devserver::isLumoraTestName(question.name);
  const int opcode = (question.flags >> 11) & 0x0f;
  const bool withRecord = ours && opcode == 0 && question.type == 1 && question.klass == 1;
  if (answer.size() != 12 + question.questionBytes.size() + (withRecord ? 16u : 0u)) std::abort();
  // Same id, a response, the question copied.
  if (answer.compare(0, 2, message, 0, 2) != 0) std::abort();
  if (!(static_cast<unsigned char>(answer[2]) & 0x80)) std::abort();
  if (answer.compare(12, question.questionBytes.size(), question.questionBytes) != 0) std::abort();
  const int rcode = static_cast<unsigned char>(answer[3]) & 0x0f;
  if (opcode == 0 && (rcode == 3) == ours) std::abort();
  // An answer is not a query.
  devserver::DnsQuestion again;
  if (devserver::parseDnsQuery(answer, again)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    std::string decoded;
    if (devserver::decodeBase64Url(rest, decoded)) {
      std::size_t length = rest.size();
      while (length > 0 && rest[length - 1] == '=') --length;
      if (decoded.size() != length * 6 / 8) std::abort();
      checkQuery(decoded);
    }
  } else {
    checkQuery(rest);
  }
  return 0;
}
