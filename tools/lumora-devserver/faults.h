// The faults the demo server can put into an answer. A fault is chosen per request either by
// a path prefix, /fault/<fault>/<path> (so the program can serve them too), or by a test
// through DevServer::setFault. The fault text is <kind>[:<argument>]:
//
//   none               serve normally, ignoring any fault a test has set for the path
//   status:N           answer with HTTP status N (200..599; a 3xx points back at the path
//                      without the fault); notfound is status:404
//   empty              200 with an empty body
//   notjson            200 with a body that is not JSON
//   close[:N]          send N bytes of the body (default: half), then close the connection
//   reset[:N]          send N bytes of the body (default: half), then reset the connection
//   stall[:N]          send N bytes of the body (default 0), then send nothing more
//   badrecord[:N]      send N bytes of the body (default: half), then a forged TLS record the
//                      client cannot decrypt ("bad record mac"), then close the connection
//   chunked            the normal body with chunked transfer encoding and no Content-Length
//   endless            the normal answer (a range too), chunked, and after its body more
//                      bytes for as long as the client reads
//   longer[:N]         the normal answer with N more bytes after its body (default 65536),
//                      Content-Length counting them
//   slow[:MS]          wait MS milliseconds (default 3000) before answering normally
//   wrong              the same number of bytes, every one of them different
//   html               a small HTML error page with status 200
//   challenge[:M]      a CDN challenge page holding marker M (1..4 or the marker itself)
//   redirect[:N]       a chain of N redirects (default 1) ending at the normal answer
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace devserver {

enum class FaultKind {
  None,
  Status,
  Empty,
  NotJson,
  Close,
  Reset,
  Stall,
  Slow,
  Wrong,
  Html,
  Challenge,
  Redirect,
  BadRecord,
  Chunked,
  Endless,
  Longer,
};

struct Fault {
  FaultKind kind = FaultKind::None;
  int status = 0;            // Status
  std::int64_t bytes = -1;   // Close, Reset, Stall, BadRecord: bytes sent first; Longer: bytes
                             // added; -1: the default
  int delayMs = 0;           // Slow
  int marker = 0;            // Challenge: index into kChallengeMarkers
  int redirects = 0;         // Redirect: hops still to go
};

// The texts by which the download ladder recognises a CDN bot challenge page.
inline const std::array<const char*, 4> kChallengeMarkers = {"EO-Bot-Js-Token", "EO_Bot_Ssid", "__tst_status",
                                                             "solveChallenge"};

// False for an unknown kind or an argument out of range.
bool parseFault(const std::string& text, Fault& fault);

// The text of a fault (parseFault of it gives the same fault).
std::string faultText(const Fault& fault);

// When `path` starts with /fault/<fault>/, removes that prefix and parses it. Returns
// false when there is no prefix; sets `malformed` when there is one that does not parse.
bool takeFaultPrefix(std::string& path, Fault& fault, bool& malformed);

// The bodies of the page faults.
std::string htmlErrorPage();
std::string challengePage(int marker);

}  // namespace devserver
