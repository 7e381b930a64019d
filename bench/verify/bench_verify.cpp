// Verification speed, side by side in one run, on a warm page cache:
//   is_same_file            vs  md5sum on the same file (hashed every time, no recorded digest)
//   the in-process package check  vs  openssl cms -verify on the signed part and signature
//                                      already split (and the root program's check routine)
//
//   bench_verify [--dir DIR] [--mib N] [--runs R]
//
// DIR (default $TMPDIR or /tmp) needs about 3 x N MiB; N defaults to 1024. Each figure is the
// median of R runs (default 5); the runs of the contenders alternate so that a busy machine
// slows them alike.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fs/file_helper.h"
#include "install/process_helper.h"
#include "pkgsign.h"
#include "verify/deb_archive.h"
#include "verify/md5.h"
#include "verify/package_check.h"
#include "verify/package_signature.h"

namespace {

constexpr std::size_t kChunk = 1 << 20;

std::string pki(const std::string& name) { return std::string(LUMORA_PKI_DIR) + "/" + name; }

void die(const std::string& message) {
  std::fprintf(stderr, "bench_verify: %s\n", message.c_str());
  std::exit(1);
}

// Incompressible bytes, quickly.
void writeRandom(std::ofstream& out, std::uint64_t bytes) {
  std::unique_ptr<std::uint64_t[]> block(new std::uint64_t[kChunk / 8]);
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  while (bytes > 0) {
    for (std::size_t i = 0; i < kChunk / 8; ++i) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      block[i] = state;
    }
    const std::size_t n = bytes < kChunk ? static_cast<std::size_t>(bytes) : kChunk;
    out.write(reinterpret_cast<const char*>(block.get()), static_cast<std::streamsize>(n));
    bytes -= n;
  }
}

void copyRange(const std::string& from, std::uint64_t offset, std::uint64_t length, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  in.seekg(static_cast<std::streamoff>(offset));
  std::unique_ptr<char[]> buffer(new char[kChunk]);
  while (length > 0 && in) {
    const std::size_t want = length < kChunk ? static_cast<std::size_t>(length) : kChunk;
    in.read(buffer.get(), static_cast<std::streamsize>(want));
    out.write(buffer.get(), in.gcount());
    length -= static_cast<std::uint64_t>(in.gcount());
  }
  if (length != 0 || !out) die("cannot copy " + from + " to " + to);
}

void warm(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::unique_ptr<char[]> buffer(new char[kChunk]);
  while (in.read(buffer.get(), kChunk) || in.gcount() > 0) {
  }
}

std::string run(const std::string& program, const std::vector<std::string>& args) {
  std::string output;
  int exitCode = -1;
  if (!process_helper::ExecuteProcessWithOutput(program, args, output, exitCode) || exitCode != 0) {
    die(program + " failed: " + output);
  }
  return output;
}

double seconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Contender {
  const char* name;
  std::function<void()> work;
  std::vector<double> times;
};

// `throughput`: the last column compares speed (first / this); otherwise time (this / first).
void race(const char* title, std::vector<Contender>& contenders, int runs, double mib, bool throughput) {
  for (int r = 0; r < runs; ++r) {
    for (Contender& c : contenders) c.times.push_back(seconds(c.work));
  }
  const double base = median(contenders.front().times);
  std::printf("\n%s\n", title);
  std::printf("  %-58s %9s %10s %9s\n", "", "median s", "MiB/s", "vs first");
  for (const Contender& c : contenders) {
    const double t = median(c.times);
    std::printf("  %-58s %9.3f %10.1f %8.2fx\n", c.name, t, mib / t, throughput ? base / t : t / base);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  std::uint64_t mib = 1024;
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--dir") dir = argv[i + 1];
    else if (option == "--mib") mib = std::strtoull(argv[i + 1], nullptr, 10);
    else if (option == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    else die("unknown option " + option);
  }
  char pattern[] = "/bench-verify-XXXXXX";
  std::string work = dir + pattern;
  if (!mkdtemp(work.data())) die("cannot create a directory in " + dir);
  // The checks log; keep their log file out of the user's data directory.
  setenv("XDG_DATA_HOME", work.c_str(), 1);
  const std::uint64_t bytes = mib << 20;
  const std::string data = work + "/data.bin";
  {
    std::ofstream out(data, std::ios::binary);
    writeRandom(out, bytes);
  }
  std::printf("bench_verify: %llu MiB in %s, %d runs each, warm cache\n", static_cast<unsigned long long>(mib),
              work.c_str(), runs);

  // is_same_file against md5sum.
  warm(data);
  const std::string md5 = run("/usr/bin/md5sum", {data}).substr(0, 32);
  std::vector<Contender> hashing = {
      {"md5sum FILE", [&] { run("/usr/bin/md5sum", {data}); }, {}},
      // A file this run wrote or read before is answered from its recorded digest without
      // reading; dropping the record first times the hashing, as for a file the run did not write.
      {"file_helper::is_same_file (size, then MD5), none recorded",
       [&] {
         file_helper::forgetFileDigest(data);
         const unsigned long long readBefore = file_helper::packageBytesRead();
         if (!file_helper::is_same_file(data, bytes, md5)) die("is_same_file disagrees with md5sum");
         if (file_helper::packageBytesRead() - readBefore != bytes) die("is_same_file did not read the whole file");
       },
       {}},
      {"MD5(std::ifstream&) alone, 1024-byte reads",
       [&] {
         std::ifstream in(data, std::ios::binary);
         if (MD5(in).toHex() != md5) die("MD5 stream disagrees with md5sum");
       },
       {}},
  };
  race("MD5 of the file (throughput: higher is better; is_same_file must reach 0.9x of md5sum)", hashing, runs,
       static_cast<double>(mib), true);

  // A package: debian-binary, a small control member, the data as data.tar; then signed.
  const std::string unsignedDeb = work + "/bench.deb";
  const std::string signedDeb = work + "/bench-signed.deb";
  {
    std::ofstream out(unsignedDeb, std::ios::binary);
    const std::string control(512, 'c');
    out << "!<arch>\n" << deb_archive::memberHeader("debian-binary", 4) << "2.0\n"
        << deb_archive::memberHeader("control.tar.gz", control.size()) << control
        << deb_archive::memberHeader("data.tar", bytes);
  }
  {
    std::ofstream out(unsignedDeb, std::ios::binary | std::ios::app);
    std::ifstream in(data, std::ios::binary);
    out << in.rdbuf();
  }
  std::remove(data.c_str());
  pkgsign::SignRequest request{pki("signer.pem"), pki("signer.key"), "", unsignedDeb, signedDeb, false};
  std::string error;
  if (!pkgsign::sign(request, error)) die(error);
  std::remove(unsignedDeb.c_str());

  deb_archive::Archive archive;
  if (deb_archive::read(signedDeb, archive, error) != deb_archive::Problem::None || !archive.signature()) die(error);
  const std::string content = work + "/content.bin";
  const std::string signature = work + "/signature.der";
  copyRange(signedDeb, 0, archive.signedLength(), content);
  copyRange(signedDeb, archive.signature()->dataOffset, archive.signature()->size, signature);
  std::ifstream anchorsIn(pki("pkg-ca.pem"));
  const std::string anchors((std::istreambuf_iterator<char>(anchorsIn)), std::istreambuf_iterator<char>());
  warm(content);
  warm(signedDeb);

  // The routine on the package as the root program stages it: split before the signature member.
  const std::string member = work + "/signature.member";
  copyRange(signedDeb, archive.signature()->headerOffset, archive.fileSize - archive.signature()->headerOffset,
            member);
  auto check = [&](const std::string& path, const std::string& rest) {
    std::string output;
    int exitCode = -1;
    if (!package_check::run(anchors, path, output, exitCode, rest) || exitCode != 0) {
      die("package check failed: " + output);
    }
  };
  auto checkInProcess = [&] {
    const package_signature::Verdict verdict = package_signature::check(anchors, signedDeb);
    if (verdict.status != package_signature::Status::Valid) die("in-process check failed: " + verdict.reason);
  };
  std::vector<Contender> signatures = {
      {"openssl cms -verify, parts already split",
       [&] {
         run("/usr/bin/openssl", {"cms", "-verify", "-binary", "-inform", "DER", "-purpose", "any", "-no-CApath",
                                  "-no-CAstore", "-CAfile", pki("pkg-ca.pem"), "-in", signature, "-content", content,
                                  "-out", "/dev/null"});
       },
       {}},
      {"in-process package check (signed part read in place)", checkInProcess, {}},
      {"check routine, split as the root program stages it",
       [&] { check(content, member); }, {}},
      {"check routine, package in one piece (pipe)", [&] { check(signedDeb, {}); }, {}},
  };
  race("Signature of the package (time: lower is better; the in-process check must stay within 1.05x)", signatures,
       runs, static_cast<double>(mib), false);

  std::remove(signedDeb.c_str());
  std::remove(content.c_str());
  std::remove(signature.c_str());
  std::remove(member.c_str());
  std::string output;
  int exitCode = -1;
  process_helper::ExecuteProcessWithOutput("/bin/rm", {"-rf", "--", work}, output, exitCode);
  return 0;
}
