// Command line of lumora-pkgsign.
#include <string>
#include <vector>

#include "build_info.h"
#include "pkgsign.h"

namespace pkgsign {
namespace {

// Printed in full only for --help or -h; misuse gets the short hint from usage instead. The exit
// statuses described at its end are those runSign, runVerify and usage return.
constexpr const char* kHelp =
    "Usage:\n"
    "  lumora-pkgsign sign --cert CERT.pem --key KEY.pem [--chain CHAIN.pem] [--replace] IN.deb OUT.deb\n"
    "  lumora-pkgsign verify --anchors CA.pem FILE.deb\n"
    "  lumora-pkgsign --help\n"
    "  lumora-pkgsign --version\n"
    "\n"
    "Signs Debian packages for the Lumora downloader and verifies them.\n"
    "\n"
    "A signed package is the .deb with one more ar member appended after data.tar:\n"
    "\"_signature.p7s\", a DER CMS (PKCS#7) detached signature, SHA-256, over every byte of the\n"
    "file before that member's 60-byte header. dpkg skips members whose names begin with \"_\",\n"
    "so the signed package installs like the unsigned one.\n"
    "\n"
    "sign     Writes OUT.deb: IN.deb followed by the signature member (OUT may equal IN; it is\n"
    "         replaced in one step). CERT is the signer's certificate, KEY its unencrypted\n"
    "         private key, CHAIN optional intermediate certificates to embed. An already signed\n"
    "         package is refused unless --replace is given, which signs it again in place of\n"
    "         the old signature. CERT must be a code-signing certificate (below); any other is\n"
    "         refused.\n"
    "verify   Checks the package as the downloader does: the signature member is the last\n"
    "         member with nothing after it, the signature matches, the signer chains to a\n"
    "         certificate in CA.pem (the system's CAs are not trusted) and is a code-signing\n"
    "         certificate. Prints the subjects of the signer chain, leaf first, one per line.\n"
    "\n"
    "A code-signing certificate is an end-entity certificate (basicConstraints CA:FALSE, no\n"
    "keyCertSign) with extendedKeyUsage codeSigning and, when it lists key usages,\n"
    "digitalSignature among them. Exactly one signer signs a package.\n"
    "\n"
    "Exit status: 0 success; 1 invalid, with one line on standard error: \"no signature\",\n"
    "\"bad signature: ...\", \"untrusted signer: ...\" or \"not a Debian package: ...\" (for sign:\n"
    "the reason the package was refused or could not be signed); 2 usage or I/O error.\n";

// Returns the status for misuse, so a caller can report and leave in one statement.
int usage(std::ostream& err, const std::string& message) {
  err << "lumora-pkgsign: " << message << "\nTry 'lumora-pkgsign --help'.\n";
  return 2;
}

// Options that take a value, then positional arguments; false with a message on misuse.
struct Parsed {
  // An empty string stands for an option that was not given, so `--cert ""` is treated the same as
  // no --cert at all.
  std::string cert, key, chain, anchors;
  bool replace = false;
  std::vector<std::string> positional;
};

// Expects the command word at args[0] and starts after it. {"sign", "--cert", "c.pem", "in.deb",
// "out.deb"} sets cert to "c.pem" and leaves two positional arguments. It accepts the options of
// both commands in any order; runSign and runVerify refuse those that do not belong to them.
bool parse(const std::vector<std::string>& args, Parsed& parsed, std::string& message) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Points at the field the option fills, so the value handling below is written once for all
    // four. Null means the argument is not an option with a value.
    std::string* target = nullptr;
    if (arg == "--cert") target = &parsed.cert;
    else if (arg == "--key") target = &parsed.key;
    else if (arg == "--chain") target = &parsed.chain;
    else if (arg == "--anchors") target = &parsed.anchors;
    if (target) {
      // Checked before the index moves on, since the option may be the last argument. The value
      // itself may begin with a dash, and a repeated option keeps its last value.
      if (i + 1 >= args.size()) {
        message = arg + " needs a value";
        return false;
      }
      *target = args[++i];
    } else if (arg == "--replace") {
      parsed.replace = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      message = "unknown option " + arg;
      return false;
    } else {
      parsed.positional.push_back(arg);
    }
  }
  return true;
}

// Mistakes in the arguments are reported before sign is called and give 2; a failure of sign
// itself gives 1 with its error text.
int runSign(const Parsed& parsed, std::ostream& err) {
  if (parsed.cert.empty() || parsed.key.empty()) return usage(err, "sign needs --cert and --key");
  if (!parsed.anchors.empty()) return usage(err, "--anchors belongs to verify");
  if (parsed.positional.size() != 2) return usage(err, "sign needs IN.deb and OUT.deb");
  SignRequest request;
  request.certPath = parsed.cert;
  request.keyPath = parsed.key;
  // Stays empty when --chain was not given, as the option is not required.
  request.chainPath = parsed.chain;
  // Order decides the roles: the first positional argument is read, the second is written.
  request.input = parsed.positional[0];
  request.output = parsed.positional[1];
  request.replace = parsed.replace;
  std::string error;
  if (sign(request, error)) return 0;
  err << error << "\n";
  return 1;
}

int runVerify(const Parsed& parsed, std::ostream& out, std::ostream& err) {
  if (parsed.anchors.empty()) return usage(err, "verify needs --anchors");
  // Options meant for signing are refused instead of ignored, so a mixed-up command line does not
  // pass unnoticed.
  if (!parsed.cert.empty() || !parsed.key.empty() || !parsed.chain.empty() || parsed.replace) {
    return usage(err, "verify takes only --anchors");
  }
  if (parsed.positional.size() != 1) return usage(err, "verify needs one FILE");
  const VerifyReport report = verify(parsed.anchors, parsed.positional[0]);
  if (report.verdict == Verdict::Valid) {
    // Subjects go to `out` only for a valid package, so a script reading standard output gets
    // nothing from a failed check.
    for (const std::string& subject : report.subjects) out << subject << "\n";
    return 0;
  }
  err << report.reason << "\n";
  // Invalid gives 1; a verdict that is neither Valid nor Invalid gives 2, which lets callers tell
  // a rejected package from a check that could not be completed.
  return report.verdict == Verdict::Invalid ? 1 : 2;
}

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Help is looked for across all the arguments before anything is parsed, so "sign --cert --help"
  // prints the help and does not take "--help" as the certificate path.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") {
      out << kHelp;
      return 0;
    }
  }
  // Recognized only as the sole argument. In "--version x" it stands in the command's place and
  // ends as an unknown command.
  if (args.size() == 2 && args[1] == "--version") {
    out << build_info::versionText("lumora-pkgsign");
    return 0;
  }
  // Must precede the lines below: both `args.begin() + 1` and args[1] rely on at least two
  // elements.
  if (args.size() < 2) return usage(err, "missing command");
  Parsed parsed;
  std::string message;
  // The program name is dropped so that the command becomes element 0, as parse expects. Options
  // are parsed before the command is looked at, so "foo --bar" complains about --bar, not foo.
  if (!parse(std::vector<std::string>(args.begin() + 1, args.end()), parsed, message)) return usage(err, message);
  if (args[1] == "sign") return runSign(parsed, err);
  if (args[1] == "verify") return runVerify(parsed, out, err);
  return usage(err, "unknown command " + args[1]);
}

}  // namespace pkgsign
