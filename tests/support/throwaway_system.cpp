/*
 * Restarts a test program inside a throwaway copy of the machine and gives its cases ways to query
 * and clean the package manager there. The first start replaces itself with the wrapper script,
 * which gets this program's path and arguments; a start as root that finds the marker file sets
 * the package sources aside and carries on. The package functions share run, which collects a
 * command's output and status.
 */
#include "support/throwaway_system.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "install/process_helper.h"
#include "support/local_apt_source.h"

namespace fs = std::filesystem;

namespace test_support {
namespace {

constexpr const char kMarker[] = "/etc/lumora-throwaway-system";

// Compares whole path components, not characters: /src/app-old is not under /src/app, while
// /src/app itself is. Symbolic links and ".." are not resolved, and a folder ending in a slash
// would have an extra empty component that breaks the match.
bool isUnder(const fs::path& path, const fs::path& folder) {
  const auto [end, unused] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return end == folder.end();
}

// A program that only lists or explains its cases installs nothing: CTest lists every program
// at build time, and a copy for that would cost a second each.
bool onlyLists(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Matched as a prefix so that --gtest_list_tests=1 counts too.
    if (arg.rfind("--gtest_list_tests", 0) == 0 || arg == "--help" || arg == "-h" || arg == "--gtest_help") {
      return true;
    }
  }
  return false;
}

std::string run(const std::vector<std::string>& argv, int& status) {
  std::string output;
  // If the call leaves the status alone, it stays -1, which callers treat as failure.
  status = -1;
  process_helper::ExecuteProcessWithOutput(argv[0], {argv.begin() + 1, argv.end()}, output, status);
  return output;
}

}  // namespace

bool insideThrowawaySystem() {
  std::error_code ec;
  // An error while looking for the marker counts as being outside.
  return geteuid() == 0 && fs::exists(kMarker, ec);
}

const char* throwawaySystemSkipReason() {
  return geteuid() != 0 ? "installing needs root: as root this program runs itself in a throwaway copy of the machine"
                        : "installs only in a throwaway copy of the machine (scripts/throwaway-system.sh)";
}

void enterThrowawaySystem(int argc, char** argv) {
  // Must come before the restart below, or the program inside the copy would start yet another
  // one.
  if (insideThrowawaySystem()) {
    setAsideMachineSources();
    return;
  }
  if (geteuid() != 0 || onlyLists(argc, argv)) return;
  std::error_code ec;
  // argv[0] may be relative or found through PATH, and the working directory may change below;
  // this link gives the full path.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::fprintf(stderr, "cannot find this program to run it in a throwaway copy: %s\n", ec.message().c_str());
    std::exit(1);
  }
  // The copy has a /tmp of its own, and only the root file system and the bound folders:
  // elsewhere the program starts in its build folder.
  const fs::path here = fs::current_path(ec);
  if (ec || !(isUnder(here, LUMORA_SOURCE_DIR) || isUnder(here, LUMORA_BINARY_DIR))) {
    fs::current_path(LUMORA_BINARY_DIR, ec);
  }
  std::vector<std::string> args = {"/bin/bash",
                                   LUMORA_SOURCE_DIR "/scripts/throwaway-system.sh",
                                   "--own-pids",
                                   "--bind",
                                   LUMORA_SOURCE_DIR,
                                   "--bind",
                                   LUMORA_BINARY_DIR,
                                   "--",
                                   self.string()};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // These point into the strings of args, so args must not change from here on.
  std::vector<char*> pointers;
  for (auto& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  // execv discards whatever is still in the stdio buffers.
  std::fflush(nullptr);
  execv(pointers[0], pointers.data());
  // Reached only when execv failed, since on success it does not return.
  std::fprintf(stderr, "cannot start %s: %s\n", pointers[1], std::strerror(errno));
  std::exit(1);
}

std::string dpkgAudit() {
  int status = -1;
  return run({"/usr/bin/dpkg", "--audit"}, status);
}

bool aptCheckPasses(std::string* output) {
  int status = -1;
  const std::string text = run({"/usr/bin/apt-get", "check", "-q"}, status);
  if (output) *output = text;
  return status == 0;
}

std::string packageState(const std::string& name) {
  int status = -1;
  const std::string text =
      run({"/usr/bin/dpkg-query", "-W", "-f=${db:Status-Abbrev}${Version}", "--", name}, status);
  // Text printed along with a non-zero status is dropped, so it cannot pass for a state.
  return status == 0 ? text : std::string();
}

void purgePackages(const std::vector<std::string>& names) {
  // dpkg rejects --purge without a package name.
  if (names.empty()) return;
  if (!insideThrowawaySystem()) {
    ADD_FAILURE() << "purgePackages outside a throwaway copy of the machine";
    return;
  }
  // The force options let dpkg purge a package that others still depend on, or one that a broken
  // install left marked for reinstallation.
  std::vector<std::string> argv = {"/usr/bin/dpkg", "--purge", "--force-depends", "--force-remove-reinstreq", "--"};
  argv.insert(argv.end(), names.begin(), names.end());
  int status = -1;
  const std::string output = run(argv, status);
  EXPECT_EQ(status, 0) << output;
}

}  // namespace test_support
