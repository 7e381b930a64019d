// Deciphers log files written by the encrypted sink, line by line.
#pragma once

#include <istream>
#include <ostream>
#include <string>

#include "log/log_cipher.h"

namespace logcat {

// Writes each deciphered line to `out`; reports undecipherable lines on `err` as
// "<name>line N: <reason>" and goes on. Returns the number of bad lines.
int decipherStream(std::istream& in, const log_cipher::Key& key, std::ostream& out, std::ostream& err,
                   const std::string& name);

// The whole program: returns the exit status. `environmentKey` is the value of LUMORA_LOG_KEY
// (null when unset); --key and --key-file on the command line take precedence over it.
int run(int argc, char** argv, std::istream& in, std::ostream& out, std::ostream& err,
        const char* environmentKey = nullptr);

}  // namespace logcat
