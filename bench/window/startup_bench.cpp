// bench_window_startup [RUNS]: starts the downloader and an empty Qt window RUNS times each
// (alternating, default 21) and prints the median time from process start to first paint.
// Uses the display it is given; with none it falls back to the offscreen platform. For a
// real X server: xvfb-run -a build/bench/window/bench_window_startup
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

long long nowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Milliseconds from spawning the program to the first paint it reports; negative on failure.
double runOnce(const char* program) {
  int out[2];
  if (pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  char* argv[] = {const_cast<char*>(program), nullptr};
  const long long start = nowNs();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return -1;
  }
  std::string text;
  char buffer[64];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (text.empty()) return -1;
  return static_cast<double>(std::atoll(text.c_str()) - start) / 1e6;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM")) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  // The downloader keeps its socket and log away from a real installation's.
  char scratch[] = "/tmp/lumora-bench-XXXXXX";
  if (!mkdtemp(scratch)) return 1;
  setenv("XDG_RUNTIME_DIR", scratch, 1);
  setenv("XDG_DATA_HOME", scratch, 1);

  std::vector<double> downloader;
  std::vector<double> empty;
  runOnce(DOWNLOADER_CHILD);  // warm the file cache for both
  runOnce(EMPTY_CHILD);
  for (int i = 0; i < runs; ++i) {
    const double a = runOnce(DOWNLOADER_CHILD);
    const double b = runOnce(EMPTY_CHILD);
    if (a < 0 || b < 0) {
      std::fprintf(stderr, "a child did not report its first paint\n");
      return 1;
    }
    downloader.push_back(a);
    empty.push_back(b);
  }
  const double d = median(downloader);
  const double e = median(empty);
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  const char* display = std::getenv("DISPLAY");
  std::printf("platform: %s%s%s, runs: %d\n", platform ? platform : "default", display && !platform ? ", DISPLAY=" : "",
              display && !platform ? display : "", runs);
  std::printf("%-34s %8.1f ms\n", "lumora-downloader first paint", d);
  std::printf("%-34s %8.1f ms\n", "empty 640x420 Qt window first paint", e);
  std::printf("%-34s %8.2f x (target <= 1.5 x)\n", "ratio", d / e);
  std::string cleanup = std::string("rm -rf ") + scratch;
  return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
