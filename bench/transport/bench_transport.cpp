// bench_transport [--mib N] [--runs R] [--dir DIR] [--rate RATE]: run by hand (defaults 1024 MiB, 5 runs). Serves a sparse package of N MiB
// (default 1024) from lumora-devserver in its own process over loopback HTTPS and downloads it,
// runs alternating, with `curl -s -o FILE`, the libcurl transport and the QtNetwork transport.
// --rate shapes loopback with a tc token bucket (tbf) for the length of the run, for example
// `--rate 1gbit`, so the transports meet a real link's limit instead of memory speed; it needs
// root and removes the shaping again on exit.
// Each transport runs in a fresh child process that first downloads 1 MiB to warm up, takes its
// resident size as the idle size, resets the peak and then downloads the package. Prints
// throughput and CPU time per run (CPU time says more than throughput on a busy machine), the
// medians, the ratios to curl and each child's peak over idle.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fs/file_helper.h"
#include "net/downloader.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

long statusKib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return -1;
}

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool accepting(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

pid_t spawn(const std::vector<std::string>& args, bool quiet) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

double cpuSeconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int waitFor(pid_t pid, double* cpu = nullptr) {
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return -1;
  if (cpu != nullptr) *cpu = cpuSeconds(usage);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double selfCpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return cpuSeconds(usage);
}

// Child side: one transport, one download, one result line on standard output.
int runChild(const std::string& transport, const std::string& url, const std::string& warmUrl,
             const std::string& file, long long size) {
  Downloader downloader;
  downloader.setDeleteFileMode(file_helper::DeleteFileMode::MissingIsSuccess);
  long long progressCalls = 0;
  const auto progress = [&progressCalls](double) { ++progressCalls; };
  const auto fetch = [&](const std::string& from, long long expected) {
    Downloader::Request request;
    request.url = from;
    request.filePath = file;
    request.expectedSize = expected;
    request.progress = progress;
    request.policy = Downloader::ExistingFilePolicy::Restart;
    request.dnsFallback = false;
    const Downloader::Outcome outcome = transport == "libcurl" ? downloader.startDownload(request)
                                                               : downloader.startDownloadPlatformHttp(request);
    if (!outcome.delivered) {
      std::fprintf(stderr, "%s: code %d: %s\n", transport.c_str(), outcome.resultCode, outcome.errorText.c_str());
    }
    return outcome.delivered;
  };
  if (!fetch(warmUrl, 1 << 20)) return 1;
  const long idle = statusKib("VmRSS");
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  const auto start = Clock::now();
  const double cpuBefore = selfCpu();
  if (!fetch(url, size)) return 1;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = selfCpu() - cpuBefore;
  const long peak = statusKib("VmHWM");
  const bool complete = static_cast<long long>(file_helper::getFileSize(file)) == size;
  if (fs::is_regular_file(file)) fs::remove(file);  // a device given by hand stays
  std::printf("%.4f %ld %ld %lld %.3f\n", seconds, idle, peak, progressCalls, cpu);
  return complete ? 0 : 1;
}

struct Sample {
  double seconds = 0;
  double cpu = 0;  // CPU seconds of the downloading process, all threads
  long idleKib = 0;
  long peakKib = 0;
};

// Runs a child (this program in child mode, or curl) and reads its one result line.
bool measure(const std::vector<std::string>& args, bool isCurl, const std::string& file, Sample& sample) {
  const fs::path out = file + ".result";
  std::vector<std::string> command = args;
  const auto start = Clock::now();
  pid_t pid = -1;
  {
    std::vector<char*> argv;
    for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  double childCpu = 0;
  if (pid < 0 || waitFor(pid, &childCpu) != 0) return false;
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  std::ifstream in(out);
  if (isCurl) {
    // curl's own transfer time (-w), so its process start does not count against it
    fs::remove(file);
    sample.cpu = childCpu;
    return static_cast<bool>(in >> sample.seconds) || (sample.seconds = wall, true);
  }
  long long calls = 0;
  return static_cast<bool>(in >> sample.seconds >> sample.idleKib >> sample.peakKib >> calls >> sample.cpu);
}

// Loopback shaping for --rate. The bucket holds a few of loopback's 64 KiB segments, so the
// link neither stalls on one segment nor bursts far above its rate.
bool runTc(const std::vector<std::string>& args) {
  std::vector<std::string> command = {"/usr/sbin/tc"};
  command.insert(command.end(), args.begin(), args.end());
  const pid_t pid = spawn(command, false);
  return pid > 0 && waitFor(pid) == 0;
}

bool shapeLoopback(const std::string& rate) {
  return runTc({"qdisc", "replace", "dev", "lo", "root", "tbf", "rate", rate, "burst", "512kb", "latency", "50ms"});
}

void unshapeLoopback() { runTc({"qdisc", "del", "dev", "lo", "root"}); }

volatile std::sig_atomic_t g_shaped = 0;

void unshapeAndExit(int signal) {
  if (g_shaped) unshapeLoopback();
  std::_Exit(128 + signal);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "--child") {
    return runChild(argv[2], argv[3], argv[4], argv[5], std::atoll(argv[6]));
  }
  long mib = 1024;
  int runs = 5;
  std::string dir = fs::temp_directory_path().string();
  std::string linkRate;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--mib") mib = std::atol(argv[i + 1]);
    else if (flag == "--runs") runs = std::atoi(argv[i + 1]);
    else if (flag == "--dir") dir = argv[i + 1];
    else if (flag == "--rate") linkRate = argv[i + 1];
  }
  if (!linkRate.empty()) {
    if (geteuid() != 0) {
      std::fprintf(stderr, "--rate shapes loopback with tc and needs root\n");
      return 1;
    }
    std::signal(SIGINT, unshapeAndExit);
    std::signal(SIGTERM, unshapeAndExit);
    if (!shapeLoopback(linkRate)) {
      std::fprintf(stderr, "tc could not shape loopback to %s\n", linkRate.c_str());
      return 1;
    }
    g_shaped = 1;
  }
  const long long size = static_cast<long long>(mib) << 20;
  const fs::path work = fs::path(dir) / ("bench-transport-" + std::to_string(getpid()));
  fs::create_directories(work / "root");
  { std::ofstream(work / "root" / "big.deb"); }
  fs::resize_file(work / "root" / "big.deb", static_cast<std::uintmax_t>(size));  // sparse
  { std::ofstream(work / "root" / "warm.deb") << std::string(1 << 20, 'w'); }

  const int port = freePort();
  const pid_t server = spawn({LUMORA_DEVSERVER, "--root", (work / "root").string(), "--port", std::to_string(port),
                              "--cert", LUMORA_PKI_DIR "/server.pem", "--key", LUMORA_PKI_DIR "/server.key", "--quiet"},
                             true);
  for (int i = 0; i < 100 && !accepting(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string base = "https://127.0.0.1:" + std::to_string(port) + "/packages/";
  const std::string url = base + "big.deb";
  const std::string file = (work / "download.bin").string();
  const std::string self = fs::canonical("/proc/self/exe").string();

  struct Transport {
    const char* name;
    std::vector<std::string> args;
    bool isCurl;
    std::vector<double> rates;
    std::vector<double> cpus;
    long worstGrowthKib = 0;
  };
  std::vector<Transport> transports = {
      {"curl -s -o", {"/usr/bin/curl", "-s", "--cacert", LUMORA_PKI_DIR "/tls-ca.pem", "-w", "%{time_total}\\n", "-o", file,
                      url}, true, {}, {}, 0},
      {"libcurl transport", {self, "--child", "libcurl", url, base + "warm.deb", file, std::to_string(size)}, false, {},
       {}, 0},
      {"QtNetwork transport", {self, "--child", "qt", url, base + "warm.deb", file, std::to_string(size)}, false, {},
       {}, 0},
  };

  std::printf("%ld MiB over loopback HTTPS%s%s, %d alternating runs\n", mib, linkRate.empty() ? "" : " shaped to ",
              linkRate.c_str(), runs);
  bool ok = true;
  for (int run = 0; run < runs && ok; ++run) {
    for (auto& transport : transports) {
      Sample sample;
      if (!measure(transport.args, transport.isCurl, file, sample)) {
        std::fprintf(stderr, "%s failed\n", transport.name);
        ok = false;
        break;
      }
      const double rate = static_cast<double>(size) / (1 << 20) / sample.seconds;
      transport.rates.push_back(rate);
      transport.cpus.push_back(sample.cpu);
      if (transport.isCurl) {
        std::printf("run %d  %-20s %8.1f MiB/s  %5.2f CPU s\n", run + 1, transport.name, rate, sample.cpu);
      } else {
        transport.worstGrowthKib = std::max(transport.worstGrowthKib, sample.peakKib - sample.idleKib);
        std::printf("run %d  %-20s %8.1f MiB/s  %5.2f CPU s   idle %6ld KiB, peak %6ld KiB (+%ld KiB)\n", run + 1,
                    transport.name, rate, sample.cpu, sample.idleKib, sample.peakKib, sample.peakKib - sample.idleKib);
      }
    }
  }
  kill(server, SIGTERM);
  waitFor(server);
  fs::remove_all(work);
  if (g_shaped) {
    unshapeLoopback();
    g_shaped = 0;
  }
  if (!ok) return 1;

  const double curlRate = median(transports[0].rates);
  std::printf("\nmedian %-20s %8.1f MiB/s  %5.2f CPU s\n", transports[0].name, curlRate, median(transports[0].cpus));
  bool met = true;
  // On plain loopback the QtNetwork stack's own HTTP thread caps it near half of curl (see
  // docs/benchmarks.md): measured, not held to a goal. On a shaped link both reach its limit.
  const double goals[] = {0, 0.95, linkRate.empty() ? 0.0 : 0.95};
  for (std::size_t i = 1; i < transports.size(); ++i) {
    const double throughput = median(transports[i].rates);
    const double ratio = throughput / curlRate;
    const double growthMib = static_cast<double>(transports[i].worstGrowthKib) / 1024.0;
    const bool pass = ratio >= goals[i] && growthMib <= 64.0;
    met = met && pass;
    char goal[32] = "no goal";
    if (goals[i] > 0) std::snprintf(goal, sizeof goal, "goal %.2fx", goals[i]);
    std::printf("median %-20s %8.1f MiB/s  %5.2f CPU s  %.2fx curl (%s), peak over idle %.1f MiB (goal 64)  %s\n",
                transports[i].name, throughput, median(transports[i].cpus), ratio, goal, growthMib,
                pass ? "ok" : "MISSED");
  }
  return met ? 0 : 2;
}
