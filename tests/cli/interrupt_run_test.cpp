// lumora-install as it ships, on a real pseudo-terminal, against a dev server in this process:
// Ctrl-C typed on the terminal at each stage before the install step ends the run within a
// second, says so, exits 2 and leaves the manual exit in telemetry; the agreement question
// takes only a clear yes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "pkgsign.h"
#include "support/dev_server_fixture.h"
#include "support/local_apt_source.h"
#include "support/pki.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

#ifdef LUMORA_INSTALL_UNDER_TEST

constexpr const char* kPackage = "lumora_1.0.0_all.deb";
constexpr const char* kPackagePath = "/packages/lumora_1.0.0_all.deb";

// Bytes that are no package: a download that reached its end would fail verification, so no
// case here can install anything even if its interrupt were lost.
void writeNoise(const fs::path& path, std::size_t size) {
  std::mt19937 random(20241215);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  std::ofstream(path, std::ios::binary) << bytes;
}

// lumora-install on the slave side of a new pseudo-terminal, as its session leader with the
// terminal as its controlling one: a 0x03 written to the master is Ctrl-C, delivered by the
// terminal's line discipline to the program's process group as SIGINT.
class TerminalRun {
 public:
  explicit TerminalRun(const std::vector<std::string>& args) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    const std::string slave = ptsname(master_);
    std::vector<std::string> argStrings{LUMORA_INSTALL_UNDER_TEST};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argStrings) argv.push_back(arg.data());
    argv.push_back(nullptr);
    child_ = fork();
    if (child_ == 0) {
      const int tty = setsid() < 0 ? -1 : open(slave.c_str(), O_RDWR);
      if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) _exit(90);
      for (int fd = 0; fd < 3; ++fd) dup2(tty, fd);
      if (tty > 2) close(tty);
      execve(argv[0], argv.data(), environ);
      _exit(91);
    }
  }
  ~TerminalRun() {
    if (child_ > 0 && !exited_) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  bool started() const { return child_ > 0; }

  void type(const std::string& keys) {
    const ssize_t written = write(master_, keys.data(), keys.size());
    ASSERT_EQ(written, static_cast<ssize_t>(keys.size()));
  }

  // Reads what the program wrote until `part` shows (true) or the program ends or `limit`
  // passes (false).
  bool waitForText(const std::string& part, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = Clock::now() + limit;
    while (output_.find(part) == std::string::npos) {
      if (Clock::now() >= deadline || !readSome(deadline)) return output_.find(part) != std::string::npos;
    }
    return true;
  }

  // Waits until `condition` holds, reading the terminal meanwhile so the program never blocks
  // on a full terminal.
  bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
      if (Clock::now() >= deadline) return false;
      readSome(std::min(deadline, Clock::now() + std::chrono::milliseconds(20)));
    }
    return true;
  }

  // The exit status once the program ended, reading its last output; nullopt after `limit`.
  std::optional<int> waitForExit(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      int status = 0;
      const pid_t done = waitpid(child_, &status, WNOHANG);
      if (done == child_) {
        exited_ = true;
        while (readSome(Clock::now() + std::chrono::milliseconds(50))) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (Clock::now() >= deadline) return std::nullopt;
      readSome(std::min(deadline, Clock::now() + std::chrono::milliseconds(10)));
    }
  }

  const std::string& output() const { return output_; }

 private:
  // False when nothing more can come (the slave side is closed) or the deadline passed.
  bool readSome(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd ready{master_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(std::max<long long>(left, 0))) <= 0) return false;
    char buffer[4096];
    const ssize_t got = read(master_, buffer, sizeof buffer);
    if (got <= 0) return false;
    output_.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  int master_ = -1;
  pid_t child_ = -1;
  bool exited_ = false;
  std::string output_;
};

// A dev server and every path of lumora-install in a scratch folder of the case's own.
struct RunSetup {
  explicit RunSetup(std::size_t packageBytes = 4 * 1024 * 1024) {
    for (const char* dir : {"serve", "home", "downloads", "root", "runtime"}) fs::create_directories(work / dir);
    fs::permissions(work / "runtime", fs::perms::owner_all);
    writeNoise(work / "serve" / kPackage, packageBytes);
    server.emplace(work / "serve");
    environment.set("LUMORA_TEST_SERVER", server->url("").c_str());
    environment.set("LUMORA_TEST_CONFIG_SERVER", nullptr);
    environment.set("LUMORA_TEST_INSTALL_ROOT", (work / "root").c_str());
    environment.set("LUMORA_TEST_ELEVATION", "/bin/false");  // never reached; refuses if it were
    environment.set("XDG_DATA_HOME", (work / "home").c_str());
    environment.set("XDG_RUNTIME_DIR", (work / "runtime").c_str());
    environment.set("TMPDIR", (work / "downloads").c_str());
    environment.set("LANG", "C");
    environment.set("TERM", "xterm");
    environment.set("NO_COLOR", "1");
  }

  std::size_t requestsTo(const std::string& path) { return (*server)->requestsTo(path).size(); }

  // The record of the last telemetry upload, with its `extend` decoded.
  nlohmann::json lastTelemetry() {
    const auto uploads = (*server)->telemetryUploads();
    if (uploads.empty()) return nlohmann::json::object();
    auto record = nlohmann::json::parse(uploads.back().data, nullptr, false);
    if (record.is_discarded()) return nlohmann::json::object();
    if (record.contains("extend") && record["extend"].is_string()) {
      record["extend"] = nlohmann::json::parse(record["extend"].get<std::string>(), nullptr, false);
    }
    return record;
  }

  test_support::TempDir work;
  std::optional<test_support::TestServer> server;
  test_support::ScopedEnv environment;
};

constexpr auto kOneSecond = std::chrono::milliseconds(1000);

struct InterruptCase {
  const char* stage;
  // Puts the fault in place; returns the event to wait for before Ctrl-C.
  std::function<std::function<bool()>(RunSetup&)> arrange;
};

// Each stage is held by the server (an answer that never comes, a transfer that stalls half
// way) and the program waits in it until Ctrl-C.
TEST(InterruptedRun, CtrlCAtEachStageEndsTheRunWithinASecond) {
  const InterruptCase cases[] = {
      {"configuration service hangs",
       [](RunSetup& s) {
         (*s.server)->setFault("/api/config/", "slow:120000");
         return std::function<bool()>([&s] { return s.requestsTo("/api/config/primary") > 0; });
       }},
      {"DNS-over-HTTPS fallback hangs",
       [](RunSetup& s) {
         // The configuration host resolves only through DNS over HTTPS, whose answer never comes.
         s.environment.set("LUMORA_TEST_CONFIG_SERVER", s.server->urlWithHost("config.lumora.test", "").c_str());
         (*s.server)->setFault("/dns-query", "slow:120000");
         return std::function<bool()>([&s] { return s.requestsTo("/dns-query") > 0; });
       }},
      {"libcurl rung, mid-transfer",
       [](RunSetup& s) {
         (*s.server)->setFault("/packages/", "stall:1048576");
         return std::function<bool()>([&s] { return s.requestsTo(kPackagePath) > 0; });
       }},
      {"QtNetwork rung, mid-transfer",
       [](RunSetup& s) {
         // The libcurl rung's three passes fail at once; the QtNetwork rung's transfer stalls.
         (*s.server)->setFault("/packages/", "status:503", 3);
         return std::function<bool()>([&s, armed = false]() mutable {
           if (!armed && s.requestsTo(kPackagePath) >= 3) {
             // The ladder pauses 3 s after the third failure: time enough to hold the next.
             (*s.server)->setFault("/packages/", "stall:1048576");
             armed = true;
           }
           return armed && s.requestsTo(kPackagePath) >= 4;
         });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    RunSetup setup;
    const auto reached = c.arrange(setup);
    TerminalRun run({"--yes"});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.waitFor(reached)) << run.output();
    // Past the event the program is in the held stage; give the transfer a moment to be under way.
    run.waitFor([] { return false; }, std::chrono::milliseconds(200));
    const std::size_t before = run.output().size();
    const auto pressed = Clock::now();
    run.type("\x03");
    ASSERT_TRUE(run.waitForText("Cancelled. Nothing was installed.", std::chrono::seconds(30))) << run.output();
    const auto said = Clock::now() - pressed;
    const auto status = run.waitForExit(std::chrono::seconds(30));
    const auto ended = Clock::now() - pressed;
    ASSERT_TRUE(status.has_value()) << run.output();
    std::printf("[ measured ] %s: cancelled after %lld ms, exited after %lld ms\n", c.stage,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(said).count()),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(ended).count()));
    EXPECT_LT(said, kOneSecond) << run.output();
    // The exit adds the telemetry upload of the manual exit to a local server.
    EXPECT_LT(ended, 2 * kOneSecond) << run.output();
    EXPECT_EQ(*status, 2) << run.output();
    const std::string after = run.output().substr(before);
    EXPECT_EQ(after.find("Check your network"), std::string::npos) << after;
    EXPECT_EQ(after.find("Failure code:"), std::string::npos) << after;
    const auto record = setup.lastTelemetry();
    EXPECT_EQ(record.value("downloader_exit_type", ""), "manual") << record.dump(2);
    ASSERT_TRUE(record.contains("extend") && record["extend"].is_object()) << record.dump(2);
    EXPECT_EQ(record["extend"]["failure_cause"].value("kind", ""), "cancelled") << record.dump(2);
  }
}

// A package large enough that reading it for its signature takes a while: Ctrl-C once the
// terminal says it verifies ends the run before anything is installed. (Should the check be
// over before the key arrives, the stop lands before the installer and must hold there too.)
TEST(InterruptedRun, CtrlCWhileVerifyingEndsTheRunWithinASecond) {
  RunSetup setup(1);
  fs::remove(setup.work / "serve" / kPackage);
  test_support::DebRecipe recipe;
  recipe.name = "lumora";
  recipe.version = "1.0.0";
  recipe.payloadBytes = 256u * 1024 * 1024;
  const std::string unsigned_ = test_support::buildDeb(setup.work / "build", recipe);
  ASSERT_FALSE(unsigned_.empty());
  pkgsign::SignRequest request;
  request.certPath = test_support::pkiFile("signer.pem");
  request.keyPath = test_support::pkiFile("signer.key");
  request.input = unsigned_;
  request.output = (setup.work / "serve" / kPackage).string();
  std::string error;
  ASSERT_TRUE(pkgsign::sign(request, error)) << error;
  fs::remove(unsigned_);

  TerminalRun run({"--yes"});
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.waitForText("Verifying, please wait...", std::chrono::seconds(120))) << run.output();
  const std::size_t before = run.output().size();
  const auto pressed = Clock::now();
  run.type("\x03");
  ASSERT_TRUE(run.waitForText("Cancelled. Nothing was installed.", std::chrono::seconds(30))) << run.output();
  const auto said = Clock::now() - pressed;
  const auto status = run.waitForExit(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value()) << run.output();
  std::printf("[ measured ] verification: cancelled after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(said).count()));
  EXPECT_LT(said, kOneSecond) << run.output();
  EXPECT_EQ(*status, 2) << run.output();
  const std::string after = run.output().substr(before);
  EXPECT_EQ(after.find("Failure code:"), std::string::npos) << after;
  // The install step never began.
  EXPECT_EQ(run.output().find("Installing, please wait"), std::string::npos) << after;
  const auto record = setup.lastTelemetry();
  EXPECT_EQ(record.value("downloader_exit_type", ""), "manual") << record.dump(2);
}

// Only Enter, "y" or "yes" accepts; anything else, end of input or Ctrl-C installs nothing,
// says so and exits 2, and the shell's prompt starts on a line of its own.
TEST(AgreementQuestion, OnlyAClearYesAccepts) {
  const struct {
    const char* name;
    const char* keys;  // typed at the question; "\x04" is end of input, "\x03" Ctrl-C
    bool accepted;
    const char* says;
    const char* reason;  // telemetry's manual-exit reason when not accepted
  } rows[] = {
      {"Enter", "\r", true, nullptr, nullptr},
      {"y", "y\r", true, nullptr, nullptr},
      {"yes", "yes\r", true, nullptr, nullptr},
      {"YES", "YES\r", true, nullptr, nullptr},
      {"n", "n\r", false, "--yes accepts it without asking", "privacy_agreement_not_accepted"},
      {"other", "sure\r", false, "--yes accepts it without asking", "privacy_agreement_not_accepted"},
      {"end of input", "\x04", false, "--yes accepts it without asking", "privacy_agreement_not_accepted"},
      {"Ctrl-C", "\x03", false, "Cancelled. Nothing was installed.", "before_start"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RunSetup setup;
    // An accepted agreement goes on to the configuration request, held here: the case is over
    // once it arrives.
    (*setup.server)->setFault("/api/config/", "slow:120000");
    TerminalRun run({});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.waitForText("[Y/n] ")) << run.output();
    run.type(row.keys);
    if (row.accepted) {
      EXPECT_TRUE(run.waitFor([&] { return setup.requestsTo("/api/config/primary") > 0; })) << run.output();
      run.type("\x03");
      EXPECT_EQ(run.waitForExit(std::chrono::seconds(30)), 2) << run.output();
      continue;
    }
    EXPECT_EQ(run.waitForExit(std::chrono::seconds(30)), 2) << run.output();
    EXPECT_EQ(setup.requestsTo("/api/config/primary"), 0u);
    const std::string& text = run.output();
    const auto question = text.find("[Y/n] ");
    const auto message = text.find(row.says);
    ASSERT_NE(message, std::string::npos) << text;
    // The answer's line ended before the message: it starts a line of its own.
    EXPECT_NE(text.find('\n', question), std::string::npos);
    EXPECT_LT(text.find('\n', question), message) << text;
    EXPECT_EQ(text.back(), '\n') << text;
    EXPECT_EQ(setup.lastTelemetry().value("downloader_exit_reason", ""), row.reason);
  }
}

// lumora-install with its output and its errors in pipes of their own, to its end.
struct PipedResult {
  int status = -1;
  std::string out;
  std::string err;
};

PipedResult runPiped(const std::vector<std::string>& args) {
  PipedResult result;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return result;
  std::vector<std::string> argStrings{LUMORA_INSTALL_UNDER_TEST};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argStrings) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    const int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execve(argv[0], argv.data(), environ);
    _exit(91);
  }
  close(out[1]);
  close(err[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* texts[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0 && poll(fds, 2, 120000) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        texts[i]->append(buffer, static_cast<std::size_t>(got));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (const auto& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int status = 0;
  waitpid(child, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// Every failure says why on the line under its failure code, in the program's own words, and
// telemetry's `extend` keeps the same cause as a value.
TEST(FailedRun, EachFailureSaysItsCause) {
  const struct {
    const char* name;
    std::function<void(RunSetup&)> arrange;
    const char* code;
    std::string causeLine;  // the line lumora-install prints under the failure code
    const char* kind;       // telemetry's failure_cause.kind
    const char* fact;       // another member of failure_cause, and its value as text
    const char* factValue;
  } rows[] = {
      {"configuration service answers 503", [](RunSetup& s) { (*s.server)->setFault("/api/config/", "status:503"); },
       "DOWNLOAD_URL_FAILED", "Cause: The configuration service (127.0.0.1) answered HTTP 503.", "http_status",
       "http_status", "503"},
      {"configuration service refuses the connection",
       [](RunSetup& s) {
         s.environment.set("LUMORA_TEST_CONFIG_SERVER",
                           ("https://127.0.0.1:" + std::to_string(test_support::closedPort())).c_str());
       },
       "DOWNLOAD_URL_FAILED", "Cause: The configuration service (127.0.0.1) refused the connection.",
       "connection_refused", "service", "configuration_service"},
      {"configuration service answers no JSON", [](RunSetup& s) { (*s.server)->setFault("/api/config/", "notjson"); },
       "DOWNLOAD_URL_FAILED", "Cause: The configuration service (127.0.0.1) gave no usable download configuration.",
       "bad_answer", "stage", "configuration"},
      {"package is not found", [](RunSetup& s) { (*s.server)->setFault("/packages/", "status:404"); },
       "DOWNLOAD_FAILED", "Cause: The download server (127.0.0.1) answered HTTP 404.", "http_status", "http_status",
       "404"},
      {"a challenge page instead of the package", [](RunSetup& s) { (*s.server)->setFault("/packages/", "challenge"); },
       "DOWNLOAD_FAILED", "Cause: The download server (127.0.0.1) sent a bot check page instead of the package.",
       "challenge_page", "stage", "download"},
      {"an MD5 that never matches", [](RunSetup& s) { (*s.server)->setFault("/packages/", "wrong"); },
       "DOWNLOAD_FAILED", "Cause: The downloaded file has the right size but the wrong MD5.", "md5_mismatch",
       "stage", "download"},
      {"an error page of status 200", [](RunSetup& s) { (*s.server)->setFault("/packages/", "html"); },
       "DOWNLOAD_FAILED", "Cause: The downloaded file has ", "size_mismatch", "expected_size", "65536"},
      {"a package that is not signed", [](RunSetup&) {}, "PACKAGE_VERIFICATION_FAILED",
       "Cause: The package's signature or signer was not accepted.", "signature_invalid", "stage", "verification"},
      {"no room to install",
       [](RunSetup& s) {
         nlohmann::json config = {{"version", "1.0.0"},
                                  {"url", s.server->url(kPackagePath)},
                                  {"md5", "0123456789abcdef0123456789abcdef"},
                                  {"size", 1ULL << 60},
                                  {"subject", "Lumora Demo Signer"}};
         std::ofstream(s.work / "serve" / "config.json") << config.dump();
       },
       "INSTALL_DISK_SPACE_INSUFFICIENT", "Cause: / needs 2147483648.0 GiB free; it has ", "disk_space", "folder",
       "/"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RunSetup setup(64 * 1024);
    setup.environment.set("LUMORA_TEST_SHORT_PAUSES", "1");
    row.arrange(setup);
    const auto result = runPiped({"--yes"});
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    const std::string codeLine = std::string("Failure code: ") + row.code + "\n";
    const auto code = result.out.find(codeLine);
    ASSERT_NE(code, std::string::npos) << result.out;
    EXPECT_EQ(result.out.compare(code + codeLine.size(), row.causeLine.size(), row.causeLine), 0) << result.out;
    // Whatever the second HTTP stack met, Qt's own messages stay out of the terminal.
    EXPECT_EQ(result.err, "") << result.err;
    const auto record = setup.lastTelemetry();
    ASSERT_TRUE(record.contains("extend") && record["extend"].is_object()) << record.dump(2);
    const auto& cause = record["extend"]["failure_cause"];
    EXPECT_EQ(cause.value("kind", ""), row.kind) << record.dump(2);
    ASSERT_TRUE(cause.contains(row.fact)) << record.dump(2);
    const auto& fact = cause[row.fact];
    EXPECT_EQ(fact.is_string() ? fact.get<std::string>() : fact.dump(), row.factValue) << record.dump(2);
    // The keys telemetry had before stay.
    EXPECT_EQ(record.value("final_status", true), false) << record.dump(2);
  }
}

// A connection cut half way is resumed, and lumora-install says so each time.
TEST(FailedRun, ARetryOfTheLadderIsAnnounced) {
  RunSetup setup(64 * 1024);
  setup.environment.set("LUMORA_TEST_SHORT_PAUSES", "1");
  (*setup.server)->setFault("/packages/", "close:1000", 2);
  const auto result = runPiped({"--yes"});
  EXPECT_NE(result.out.find("Connection lost, resuming (attempt 2)\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("Connection lost, resuming (attempt 3)\n"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("attempt 4"), std::string::npos) << result.out;
  // The third transfer delivered the (unsigned) package: the run failed in verification.
  EXPECT_NE(result.out.find("Failure code: PACKAGE_VERIFICATION_FAILED"), std::string::npos) << result.out;
}

#endif

}  // namespace
