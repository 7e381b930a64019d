// lumora-downloader: the installer window. Its only arguments print a text and exit, before
// any display is needed; Qt's own (-platform, -display) pass through.
#include <cstdio>
#include <cstring>

#include "build_info.h"
#include "ui/run_app.h"

namespace {

// Printed by fputs, which adds no newline, so the text must end with its own.
const char* const kHelp =
    "Usage: lumora-downloader [--help | --version]\n"
    "\n"
    "Opens the Lumora Downloader window: choose the language, accept the user privacy\n"
    "agreement and press \"Install Now\". It downloads the Lumora package that fits this\n"
    "machine, checks its size, MD5 and signature, and installs it with your administrator\n"
    "authorization (pkexec asks for your password).\n"
    "\n"
    "  --help, -h  show this text\n"
    "  --version   show the version and the fingerprint of the build settings\n"
    "\n"
    "For a terminal or an SSH session use lumora-install. The log is written, enciphered, to\n"
    "$XDG_DATA_HOME/Lumora/Logs/downloader.log (else ~/.local/share/Lumora/Logs/).\n";

}  // namespace

int main(int argc, char** argv) {
  // The first match from the left wins: "--help --version" prints only the help. Words that match
  // nothing are skipped without an error and stay in argv for Qt.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      // The temporary string lives until the full expression ends, so c_str() stays valid while
      // fputs reads it.
      std::fputs(build_info::versionText("lumora-downloader").c_str(), stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kHelp, stdout);
      return 0;
    }
  }
  // Without hooks the real controller is used; the result, 0 or 1, becomes the exit status.
  return runDownloaderApp(argc, argv);
}
