/*
 * Turns enciphered log lines back into plain text on standard output, reading the named files or,
 * when none is named, the input stream. Control runs in one direction: the arguments fill an
 * Options, the key is resolved from it or from the environment, and only then is any log line
 * read, so a bad key ends the run before any log output. A failing line or file is reported and
 * counted rather than ending the run, and that count decides the final exit status.
 */
#include "logcat.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>
#include <vector>

#include "build_info.h"

namespace logcat {
namespace {

const char* const kUsage =
    "Usage: lumora-logcat [--key HEX64 | --key-file PATH] [FILE...]\n"
    "\n"
    "Deciphers Lumora Downloader log files (one \"LG1:\" line per record) and writes the\n"
    "plain lines to standard output, in order. With no FILE, reads standard input.\n"
    "\n"
    "The key is the 32-byte log key of the build, as 64 hexadecimal digits, taken from the\n"
    "first of:\n"
    "  --key HEX64      the command line (other local users can see it in the process list)\n"
    "  --key-file PATH  a file holding the digits (surrounding white space is ignored)\n"
    "  LUMORA_LOG_KEY   the environment variable\n"
    "  --help           show this text\n"
    "  --version        show the version and the fingerprint of the build settings\n"
    "\n"
    "A \"[ENCRYPT_FAILED]\" line is written as it stands. A line that cannot be deciphered\n"
    "(no \"LG1:\" prefix, bad Base64, a length that is not a 16-byte vector plus whole\n"
    "blocks, or bad padding under the key) is reported on standard error as \"line N: \"\n"
    "and the reason, prefixed by the file name when several files are read; the run goes on.\n"
    "\n"
    "Exit status: 0 when every line was deciphered, 1 when some line was not or a file could\n"
    "not be opened, 2 for a usage error or a missing or malformed key.\n";

// A key file is a few dozen bytes; anything much longer is not one.
constexpr std::size_t kKeyFileLimit = 4096;

// Text made up only of white space gives an empty string. Past that check find_last_not_of must
// find a character too, so the length sum cannot wrap.
std::string trimmed(const std::string& text) {
  const char* space = " \t\r\n";
  const auto first = text.find_first_not_of(space);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Reads the key text of `path` into `text`; false with a message on `err`.
bool readKeyFile(const std::string& path, std::string& text, std::ostream& err) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    err << "lumora-logcat: cannot open the key file " << path << ": " << std::strerror(errno) << '\n';
    return false;
  }
  // The buffer is one byte larger than the limit so that an oversized file shows itself: 4096
  // bytes are accepted, while a longer file fills all 4097 and is refused without being read to
  // its end.
  std::string content(kKeyFileLimit + 1, '\0');
  file.read(content.data(), static_cast<std::streamsize>(content.size()));
  content.resize(static_cast<std::size_t>(file.gcount()));
  // A file shorter than the buffer sets eofbit and failbit on the read, which is the normal case
  // here. Only bad() tells of a real read error, so testing the stream itself would reject every
  // good key file.
  if (file.bad() || content.size() > kKeyFileLimit) {
    err << "lumora-logcat: the key file " << path << " is not a key file\n";
    return false;
  }
  text = trimmed(content);
  return true;
}

// What the command line asked for. Of each key option the last one given counts.
struct Options {
  std::string keyText;
  std::string keyFile;
  // The flags are kept apart from the texts so that an empty value, as in "--key=", still counts
  // as given and does not fall through to the environment.
  bool keyOnCommandLine = false;
  bool keyFileGiven = false;
  std::vector<std::string> files;

  void takeKey(std::string text) {
    keyText = std::move(text);
    keyOnCommandLine = true;
  }
  void takeKeyFile(std::string path) {
    keyFile = std::move(path);
    keyFileGiven = true;
  }
};

// parseArguments' answer when the run goes on.
constexpr int kGoOn = -1;

// Returns kGoOn, or the exit status to end with at once: 0 after --help or --version, 2 for a
// usage error (told on `err`).
int parseArguments(int argc, char** argv, Options& options, std::ostream& out, std::ostream& err) {
  // Arguments are taken strictly from left to right, so --help ends the run with 0 even if a
  // faulty option follows it, but not if one came before.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      out << kUsage;
      return 0;
    }
    if (arg == "--version") {
      out << build_info::versionText("lumora-logcat");
      return 0;
    }
    if (arg == "--key" || arg == "--key-file") {
      if (i + 1 >= argc) {
        err << "lumora-logcat: " << arg << " needs a value\n" << kUsage;
        return 2;
      }
      // The next argument is taken as the value whatever it looks like, even when it starts with a
      // dash. The increment makes the loop skip it.
      if (arg == "--key") {
        options.takeKey(argv[++i]);
      } else {
        options.takeKeyFile(argv[++i]);
      }
    } else if (arg.rfind("--key=", 0) == 0) {
      options.takeKey(arg.substr(6));
    } else if (arg.rfind("--key-file=", 0) == 0) {
      options.takeKeyFile(arg.substr(11));
    } else if (arg == "--") {
      // After "--" everything is a file name, which is how a file whose name starts with a dash
      // can be given.
      for (++i; i < argc; ++i) options.files.emplace_back(argv[i]);
    } else if (arg.size() > 1 && arg[0] == '-') {
      // The size test above lets a lone "-" through to the next branch, where it is an ordinary
      // file name.
      err << "lumora-logcat: unknown option " << arg << "\n" << kUsage;
      return 2;
    } else {
      options.files.push_back(arg);
    }
  }
  return kGoOn;
}

// The key from --key, --key-file or else `environmentKey`; false with the reason on `err`.
bool loadKey(const Options& options, const char* environmentKey, log_cipher::Key& key, std::ostream& err) {
  if (options.keyOnCommandLine && options.keyFileGiven) {
    err << "lumora-logcat: give either --key or --key-file, not both\n" << kUsage;
    return false;
  }
  // A key from the command line is used exactly as typed; only the key file and the environment
  // value are trimmed.
  std::string keyText = options.keyText;
  std::string source = "the key";
  if (options.keyFileGiven) {
    if (!readKeyFile(options.keyFile, keyText, err)) return false;
    source = "the key in " + options.keyFile;
  } else if (!options.keyOnCommandLine) {
    // An environment variable that is set but empty is treated like one that is not set.
    if (!environmentKey || !*environmentKey) {
      err << "lumora-logcat: no key: give --key or --key-file, or set LUMORA_LOG_KEY\n" << kUsage;
      return false;
    }
    keyText = trimmed(environmentKey);
    source = "LUMORA_LOG_KEY";
  }
  // The message names the source of the key but never repeats its text, so the key does not end up
  // in a terminal log.
  if (!log_cipher::parseHexKey(keyText, key)) {
    err << "lumora-logcat: " << source << " must be exactly 64 hexadecimal digits\n";
    return false;
  }
  return true;
}

// Each file in turn; one that cannot be opened counts as a bad line and the run goes on.
// Returns the number of bad lines.
int decipherFiles(const std::vector<std::string>& files, const log_cipher::Key& key, std::ostream& out,
                  std::ostream& err) {
  int bad = 0;
  for (const auto& file : files) {
    std::ifstream stream(file, std::ios::binary);
    if (!stream) {
      err << "lumora-logcat: cannot open " << file << ": " << std::strerror(errno) << '\n';
      ++bad;
      continue;
    }
    // A single file needs no name before its line numbers.
    bad += decipherStream(stream, key, out, err, files.size() > 1 ? file + ": " : "");
  }
  return bad;
}

}  // namespace

int decipherStream(std::istream& in, const log_cipher::Key& key, std::ostream& out, std::ostream& err,
                   const std::string& name) {
  int bad = 0;
  std::string line;
  // The number advances for each line read, including those passed through or failed, so it
  // matches what an editor shows. A last line without a newline is still processed.
  for (long number = 1; std::getline(in, line); ++number) {
    // getline removes only the "\n", so a file with CRLF line ends would otherwise hand a stray
    // "\r" to the comparison and the decipherer.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // This marker is plain text, so it must be caught before deciphering, which would count it as
    // a bad line.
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

// A key problem shares status 2 with usage errors, while status 1 is left for input that was at
// least attempted.
int run(int argc, char** argv, std::istream& in, std::ostream& out, std::ostream& err, const char* environmentKey) {
  Options options;
  const int status = parseArguments(argc, argv, options, out, err);
  if (status != kGoOn) return status;
  log_cipher::Key key{};
  if (!loadKey(options, environmentKey, key, err)) return 2;
  const int bad =
      options.files.empty() ? decipherStream(in, key, out, err, "") : decipherFiles(options.files, key, out, err);
  out.flush();
  // The count itself is not returned: POSIX keeps only the low 8 bits of an exit status, so 256
  // bad lines would look like success.
  return bad == 0 ? 0 : 1;
}

}  // namespace logcat
