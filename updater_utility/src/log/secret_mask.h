// secret_mask: the one place where text on its way to the log or a telemetry upload loses
// what may hold a credential. Every log line passes it (velto_log::write), and so does the
// record a telemetry upload carries; the transports pass their error texts through it too,
// before a caller can put them anywhere else.
//
// What goes: the user information of anything that reads like a URL or a proxy setting, with
// or without a scheme, well-formed or not: in every word (a run of text between white space,
// or a quoted span on one line) holding an '@', everything from the word's start, or from just
// after its first "://", up to its last '@' becomes "***". So "https://user:pass@host" gives
// "https://***@host", "user:pass@proxy:3128" gives "***@proxy:3128", and a password written
// out, percent-encoded or holding '/', ':' or '@' goes whole. Words without an '@' stay as
// they are; a mail address loses its local part, which costs nothing.
//
// Pure functions: no state, any thread.
#pragma once

#include <string>
#include <string_view>

namespace secret_mask {

inline constexpr const char* kMask = "***";

// `text` with the user information of every word masked as described above.
std::string mask(std::string_view text);

}  // namespace secret_mask
