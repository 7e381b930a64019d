// Both package checks run on whatever the download delivered: the in-process check on the
// user's file, the check routine on the root program's private copy. For bytes nobody signed
// with the anchors' keys neither may say "valid", both must give the same status, the
// in-process check must never write to the file, the routine must leave its private copy as it
// was, and no scratch file may stay behind. Each input is written to a private file and checked by the real
// routine, a shell program with its tools, so this target runs tens of inputs a second.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "build_settings.h"
#include "fuzz_support.h"
#include "verify/package_check.h"
#include "verify/package_signature.h"

namespace {

// The routine is a shell program, outside the compiler's coverage: each distinct verdict
// (status and reason, numbers left out) counts as a feature of its own, so the fuzzer keeps
// inputs that reach a new one.
__attribute__((used, section("__libfuzzer_extra_counters"))) std::uint8_t g_verdicts[256];

std::set<std::string>& verdictsSeen() {
  // Never destroyed: it is read by an exit handler.
  static auto* seen = new std::set<std::string>;
  return *seen;
}

void countVerdict(int exitCode, const std::string& output) {
  std::string verdict = std::to_string(exitCode) + " ";
  for (char c : output) {
    if (c >= '0' && c <= '9') continue;
    verdict += c == '\n' ? ' ' : c;
  }
  std::uint32_t hash = 2166136261u;
  for (char c : verdict) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  ++g_verdicts[hash % sizeof g_verdicts];
  verdictsSeen().insert(verdict);
}

// At the end of a run: which of the routine's answers the inputs reached.
void printVerdicts() {
  std::fprintf(stderr, "package_check fuzz: %zu distinct verdicts (status, reason)\n", verdictsSeen().size());
  for (const auto& verdict : verdictsSeen()) std::fprintf(stderr, "package_check fuzz:   %s\n", verdict.c_str());
}

std::string g_dir;
std::string g_anchors;
bool g_privateTmp = false;

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "package_check fuzz: %s\n%s\n", what, detail.c_str());
  std::abort();
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz_support::silenceLog();
  g_privateTmp = fuzz_support::privateTmp(*argc, *argv);
  if (!g_privateTmp) std::fprintf(stderr, "package_check fuzz: no private /tmp; leftovers are not counted\n");
  char dir[] = "/tmp/lumora-fuzz-package.XXXXXX";
  if (!mkdtemp(dir)) fail("cannot make a scratch directory", "");
  g_dir = dir;
  g_anchors = build_settings::get(build_settings::Setting::PackageCaBundle);
  std::atexit(printVerdicts);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return 0;
  const std::string package = g_dir + "/LumoraInstaller.deb";
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const int fd = open(package.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) || close(fd) != 0) {
    fail("cannot write the input", package);
  }
  const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  utimensat(AT_FDCWD, package.c_str(), times, 0);
  const std::string tmpBefore = g_privateTmp ? fuzz_support::listDirectory("/tmp") : "";

  struct stat before {};
  if (stat(package.c_str(), &before) != 0) fail("cannot stat the input", package);
  const package_signature::Verdict inProcess = package_signature::check(g_anchors, package);
  struct stat afterCheck {};
  if (stat(package.c_str(), &afterCheck) != 0 || afterCheck.st_ctim.tv_sec != before.st_ctim.tv_sec ||
      afterCheck.st_ctim.tv_nsec != before.st_ctim.tv_nsec) {
    fail("the in-process check wrote to the package", inProcess.reason);
  }

  std::string output;
  int exitCode = -1;
  if (!package_check::run(g_anchors, package, output, exitCode)) fail("the routine did not start", "");
  if (exitCode != static_cast<int>(inProcess.status)) {
    fail(("the checks disagree: in process " + std::to_string(static_cast<int>(inProcess.status)) + " " +
          inProcess.reason + ", routine " + std::to_string(exitCode))
             .c_str(),
         output);
  }
  // 1 bad signature or untrusted signer, 2 not a signed package. 0 would be a forgery; 3 means
  // the routine gave up on a file it could read, which fuzz input never warrants.
  if (exitCode != 1 && exitCode != 2) fail(("exit status " + std::to_string(exitCode)).c_str(), output);
  countVerdict(exitCode, output);

  struct stat after {};
  if (stat(package.c_str(), &after) != 0) fail("the package is gone", output);
  if (after.st_mtim.tv_sec != 1000000000 || after.st_mtim.tv_nsec != 0) fail("the package's time changed", output);
  if (readAll(package) != bytes) fail("the package's bytes changed", output);
  if (fuzz_support::listDirectory(g_dir) != "LumoraInstaller.deb\n") {
    fail("files next to the package", fuzz_support::listDirectory(g_dir));
  }
  if (g_privateTmp && fuzz_support::listDirectory("/tmp") != tmpBefore) {
    fail("files left in /tmp", fuzz_support::listDirectory("/tmp"));
  }
  return 0;
}
