#include "logcat.h"

#include <cstring>
#include <fstream>
#include <vector>

namespace logcat {
namespace {

const char* const kUsage =
    "Usage: lumora-logcat --key HEX64 [FILE...]\n"
    "\n"
    "Deciphers Lumora Downloader log files (one \"LG1:\" line per record) and writes the\n"
    "plain lines to standard output, in order. With no FILE, reads standard input.\n"
    "\n"
    "  --key HEX64   the 32-byte log key of the build, as 64 hexadecimal digits\n"
    "  --help        show this text\n"
    "\n"
    "A \"[ENCRYPT_FAILED]\" line is written as it stands. A line that cannot be deciphered\n"
    "(no \"LG1:\" prefix, bad Base64, a length that is not a 16-byte vector plus whole\n"
    "blocks, or bad padding under the key) is reported on standard error as \"line N: \"\n"
    "and the reason, prefixed by the file name when several files are read; the run goes on.\n"
    "\n"
    "Exit status: 0 when every line was deciphered, 1 when some line was not or a file could\n"
    "not be opened, 2 for a usage error.\n";

}  // namespace

int decipherStream(std::istream& in, const log_cipher::Key& key, std::ostream& out, std::ostream& err,
                   const std::string& name) {
  int bad = 0;
  std::string line;
  for (long number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == log_cipher::kEncryptFailedLine) {
      out << line << '\n';
      continue;
    }
    std::string plain;
    std::string error;
    if (log_cipher::DecryptLine(line, key, plain, error)) {
      out << plain << '\n';
    } else {
      err << name << "line " << number << ": " << error << '\n';
      ++bad;
    }
  }
  return bad;
}

int run(int argc, char** argv, std::istream& in, std::ostream& out, std::ostream& err) {
  std::string keyText;
  bool haveKey = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      out << kUsage;
      return 0;
    }
    if (arg == "--key") {
      if (i + 1 >= argc) {
        err << "lumora-logcat: --key needs a value\n" << kUsage;
        return 2;
      }
      keyText = argv[++i];
      haveKey = true;
    } else if (arg.rfind("--key=", 0) == 0) {
      keyText = arg.substr(6);
      haveKey = true;
    } else if (arg == "--") {
      for (++i; i < argc; ++i) files.emplace_back(argv[i]);
    } else if (arg.size() > 1 && arg[0] == '-') {
      err << "lumora-logcat: unknown option " << arg << "\n" << kUsage;
      return 2;
    } else {
      files.push_back(arg);
    }
  }
  log_cipher::Key key{};
  if (!haveKey) {
    err << "lumora-logcat: --key is required\n" << kUsage;
    return 2;
  }
  if (!log_cipher::parseHexKey(keyText, key)) {
    err << "lumora-logcat: the key must be exactly 64 hexadecimal digits\n";
    return 2;
  }

  int bad = 0;
  if (files.empty()) {
    bad = decipherStream(in, key, out, err, "");
  } else {
    for (const auto& file : files) {
      std::ifstream stream(file, std::ios::binary);
      if (!stream) {
        err << "lumora-logcat: cannot open " << file << ": " << std::strerror(errno) << '\n';
        ++bad;
        continue;
      }
      bad += decipherStream(stream, key, out, err, files.size() > 1 ? file + ": " : "");
    }
  }
  out.flush();
  return bad == 0 ? 0 : 1;
}

}  // namespace logcat
