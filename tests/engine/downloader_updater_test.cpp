// DownloaderUpdater without root: the three configuration attempts and their DNS-over-HTTPS
// rule, the install-space checks, what becomes of the package after each install outcome, the
// package plan before the password, and the root program's verdicts as the engine and its
// telemetry see them. Installing is never reached: a stand-in takes the place of the elevation
// program, and the package plan is the test's.
#include "DownloaderUpdater.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/utsname.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "download_url_service.h"
#include "install/install_cause.h"
#include "install/macos_safe_process.h"
#include "pause.h"
#include "support/dev_server_fixture.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/settings_override.h"
#include "support/temp_dir.h"
#include "teach_report.h"

namespace fs = std::filesystem;
using build_settings::Setting;
using Event = std::pair<UpdateStatus, int>;
using S = UpdateStatus;
using test_support::countLogLines;

namespace {

// The engine's pauses, as asked for; none is slept.
std::vector<std::chrono::milliseconds> g_pauses;
void recordPause(std::chrono::milliseconds requested) { g_pauses.push_back(requested); }

nlohmann::json record() { return nlohmann::json::parse(TeachReport::getInstance()->serializedRecord()); }

class UpdaterTest : public testing::Test {
 protected:
  void SetUp() override {
    test_support::startTestLog(home);
    g_pauses.clear();
    engine_pause::setPauseHookForTesting(&recordPause);
  }
  void TearDown() override { engine_pause::setPauseHookForTesting(nullptr); }

  // Records the updater's events from now on.
  void listen(AbstractUpdater& updater) {
    updater.statusCallback = [this](UpdateStatus status, int value) { events.emplace_back(status, value); };
  }

  test_support::TempDir home;
  std::vector<Event> events;
};

TEST_F(UpdaterTest, ConstructionReportsTheRunsContext) {
  struct utsname name {};
  ASSERT_EQ(uname(&name), 0);
  DownloaderUpdater first;
  const auto context = record();
  EXPECT_EQ(context["platform"], "linux");
  EXPECT_EQ(context["arch"], machine_info::archFromMachine(name.machine));
  EXPECT_EQ(context["client_version"], "1.1.0");
  EXPECT_EQ(context["package_type"], "deb");
  EXPECT_EQ(context["telemetry_schema_version"], 2);
  // Every updater is a new attempt.
  DownloaderUpdater second;
  EXPECT_NE(record()["update_attempt_id"], context["update_attempt_id"]);
}

// One scripted answer per configuration attempt.
struct Answer {
  int errorCode;
  int dnsFallbackResult;
  bool hasUrls = true;
};

class AnsweringUpdater : public DownloaderUpdater {
 public:
  explicit AnsweringUpdater(std::vector<Answer> answers) : answers_(std::move(answers)) {}
  std::vector<bool> offered;  // allowDnsFallback of each attempt

 protected:
  download_info requestDownloadInfo(bool allowDnsFallback) override {
    offered.push_back(allowDnsFallback);
    download_info info;
    if (offered.size() > answers_.size()) return info;
    const Answer& answer = answers_[offered.size() - 1];
    info.errorCode = answer.errorCode;
    info.dnsFallbackResult = answer.dnsFallbackResult;
    if (answer.errorCode == 0) {
      info.version = "2.0.1";
      info.md5 = "0123456789abcdef0123456789abcdef";
      info.size = 1024;
      info.subject = {"Lumora Demo Signer"};
      if (answer.hasUrls) info.urls = {"https://a.example/p.deb", "https://b.example/p.deb"};
    }
    return info;
  }

 private:
  std::vector<Answer> answers_;
};

struct AttemptRow {
  const char* name;
  std::vector<Answer> answers;
  int result;
  std::vector<bool> offered;
};
void PrintTo(const AttemptRow& row, std::ostream* out) { *out << row.name; }

class ConfigurationAttempts : public UpdaterTest, public testing::WithParamInterface<AttemptRow> {};

TEST_P(ConfigurationAttempts, FollowTheRules) {
  const AttemptRow& row = GetParam();
  AnsweringUpdater updater(row.answers);
  EXPECT_EQ(updater.getDownloadInfo(), row.result);
  EXPECT_EQ(updater.offered, row.offered);

  const Answer& last = row.answers[row.offered.size() - 1];
  const bool answered = last.errorCode == 0;
  // 3 s after every attempt that failed, the last one included.
  const std::size_t failed = row.offered.size() - (answered ? 1 : 0);
  EXPECT_EQ(g_pauses, std::vector<std::chrono::milliseconds>(failed, std::chrono::seconds(3)));
  EXPECT_EQ(countLogLines("get download url failed."), answered ? 0 : 1);
  EXPECT_EQ(record()["download_url_status"], last.errorCode);
  if (answered) {
    EXPECT_EQ(countLogLines("exe url: https://a.example/p.deb"), last.hasUrls ? 1 : 0);
    EXPECT_EQ(countLogLines("download url is empty."), last.hasUrls ? 0 : 1);
    EXPECT_EQ(record()["target_version"], "2.0.1");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigurationAttempts,
    testing::Values(
        AttemptRow{"FirstAnswers", {{0, 0}}, 0, {true}},
        AttemptRow{"SecondAnswers", {{7, 0}, {0, 0}}, 0, {true, true}},
        AttemptRow{"NoneUsesDoh", {{7, 0}, {7, 0}, {7, 0}}, -1, {true, true, true}},
        // Once an attempt has used DNS over HTTPS it is not offered again.
        AttemptRow{"FirstUsedDoh", {{6, 3}, {6, 0}, {6, 0}}, -1, {true, false, false}},
        AttemptRow{"SecondUsedDoh", {{7, 0}, {6, 1}, {6, 0}}, -1, {true, true, false}},
        AttemptRow{"FirstUsedDohThenTheSecondAnswers", {{6, 3}, {0, 0}}, 0, {true, false}},
        // An answer without URLs ends the fetch at once: no further attempt, no pause.
        AttemptRow{"EmptyUrlList", {{0, 0, false}, {0, 0}}, -1, {true}}),
    [](const testing::TestParamInfo<AttemptRow>& row) { return std::string(row.param.name); });

// The same rule through the real configuration service: only the first attempt may resolve the
// endpoints' names through DNS over HTTPS.
TEST_F(UpdaterTest, DnsOverHttpsIsNotOfferedAgainAfterAnAttemptUsedIt) {
  test_support::TempDir root;
  test_support::TestServer server(root.path());
  server.useForSettings();
  test_settings::set(Setting::ConfigEndpoint1, server.urlWithHost("config.lumora.test", "/api/config/primary"));
  test_settings::set(Setting::ConfigEndpoint2, server.urlWithHost("config.lumora.test", "/api/config/second"));
  test_settings::set(Setting::ConfigEndpoint3, server.urlWithHost("config.lumora.test", "/api/config/third"));
  ASSERT_TRUE(server->setFault("/api/config/primary", "status:500"));

  DownloaderUpdater updater;
  EXPECT_EQ(updater.getDownloadInfo(), -1);
  EXPECT_EQ(g_pauses.size(), 3u);
  // Attempt 1 reached the first endpoint through DNS over HTTPS; the other endpoints of that
  // attempt, and every endpoint of attempts 2 and 3, went without it and never resolved.
  EXPECT_EQ(countLogLines("retrying via DoH"), 1);
  ASSERT_EQ(server->requestsTo("/api/config/primary").size(), 1u);
  EXPECT_TRUE(server->requestsTo("/api/config/second").empty());
  EXPECT_TRUE(server->requestsTo("/api/config/third").empty());
  EXPECT_EQ(record()["download_url_status"], CURLE_COULDNT_RESOLVE_HOST);
}

// A plan by which the package can be installed as the system stands.
package_plan::Plan installablePlan() {
  package_plan::Plan plan;
  plan.made = true;
  plan.name = "lumora";
  plan.version = "1.0.0";
  plan.architecture = "all";
  return plan;
}

// The engine with the package plan a test gives it: apt is never asked about this machine.
class PlannedUpdater : public DownloaderUpdater {
 public:
  explicit PlannedUpdater(package_plan::Plan plan = installablePlan()) : plan_(std::move(plan)) {}

 protected:
  package_plan::Plan makeInstallPlan() override { return plan_; }

 private:
  package_plan::Plan plan_;
};

// Whole runs of the real engine against the dev server with the signed demo package, up to the
// elevation program, which a stand-in replaces.
class UpdaterRun : public UpdaterTest {
 protected:
  void SetUp() override {
    UpdaterTest::SetUp();
    fs::create_directories(serve);
    fs::create_directories(downloads);
    fs::copy_file(LUMORA_BINARY_DIR "/demo/lumora_1.0.0_all.deb", serve / "lumora_1.0.0_all.deb");
    server = std::make_unique<test_support::TestServer>(serve);
    server->useForSettings();
    environment.set("TMPDIR", downloads.string());
    // Nothing may install here, also when the tests run as root.
    useElevation("exit 1");
  }
  void TearDown() override {
    macos_safe_process::detail::setElevationProgramForTesting("");
    UpdaterTest::TearDown();
  }

  // A stand-in for the elevation program: a shell script with this body.
  void useElevation(const std::string& body) {
    const fs::path program = work / "elevation";
    test_support::writeFile(program, "#!/bin/sh\n" + body + "\n");
    fs::permissions(program, fs::perms::owner_all);
    macos_safe_process::detail::setElevationProgramForTesting(program.string());
  }

  // The record's `extend` as its upload carries it.
  nlohmann::json uploadedExtend() const {
    TeachReport::getInstance()->reportLogFile("", false);
    return nlohmann::json::parse(record()["extend"].get<std::string>());
  }

  int packagesOnDisk() const {
    int n = 0;
    for (const auto& entry : fs::recursive_directory_iterator(downloads)) n += entry.path().extension() == ".deb";
    return n;
  }

  // The events from the end of the verification on.
  std::vector<Event> eventsAfterVerification() const {
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i].first == S::VerificationPassed) return {events.begin() + static_cast<long>(i), events.end()};
    }
    return {};
  }

  test_support::TempDir work;
  fs::path serve = work / "serve";
  fs::path downloads = work / "downloads";
  test_support::ScopedEnv environment;
  std::unique_ptr<test_support::TestServer> server;
};

struct OutcomeRow {
  const char* name;
  const char* elevation;    // the stand-in's script
  const char* installRoot;  // empty: the build's
  UpdateStatus status;
  int installStatusCode;
  bool kept;
  const char* logLine;
};
void PrintTo(const OutcomeRow& row, std::ostream* out) { *out << row.name; }

class InstallOutcome : public UpdaterRun, public testing::WithParamInterface<OutcomeRow> {};

// The package stays for a retry exactly when the installer ran and was cancelled or failed.
TEST_P(InstallOutcome, DecidesWhetherThePackageIsKept) {
  const OutcomeRow& row = GetParam();
  useElevation(row.elevation);
  if (*row.installRoot) test_settings::set(Setting::InstallRoot, row.installRoot);
  {
    PlannedUpdater updater;
    listen(updater);
    ASSERT_EQ(updater.getDownloadInfo(), 0);
    EXPECT_EQ(updater.startUpdate(), AbstractUpdater::kFailure);
    EXPECT_EQ(eventsAfterVerification(), (std::vector<Event>{{S::VerificationPassed, 90},
                                                             {S::Progress, 95},
                                                             {S::Installing, 95},
                                                             {row.status, 0}}));
    EXPECT_EQ(packagesOnDisk(), row.kept ? 1 : 0);
    EXPECT_EQ(record()["install_attempted"], true);
    EXPECT_EQ(record()["install_status"], false);
    EXPECT_EQ(record()["install_status_code"], row.installStatusCode);
    EXPECT_EQ(countLogLines(row.logLine), 1);
  }
  // A kept package never outlives its updater.
  EXPECT_EQ(packagesOnDisk(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, InstallOutcome,
    testing::Values(
        OutcomeRow{"Cancelled", "exit 126", "", S::InstallCancelled, 2, true,
                   "install new version user cancel, osascript executed=1, exitCode=1, output=User canceled. (-128)"},
        // The root program's own verdict: an elevation program that fails before the root
        // program starts has had the prompt refused, which is a cancel.
        OutcomeRow{"Failed", "echo 'dpkg: error' >&2; exit 78", "", S::InstallFailed, 3, true,
                   "install new version failed, osascript executed=1, exitCode=1, output=dpkg: error (78)"},
        // Nothing ran: the request itself was refused, so there is nothing to retry.
        OutcomeRow{"InvalidRequest", "exit 0", "not/absolute", S::InstallFailed, 3, false,
                   "Cannot build verified macOS installer command"}),
    [](const testing::TestParamInfo<OutcomeRow>& row) { return std::string(row.param.name); });

// Status 11: the install volume is checked before anything is downloaded and again before the
// installer starts.
class SpaceAtInstallUpdater : public PlannedUpdater {
 public:
  explicit SpaceAtInstallUpdater(int checksWithRoom) : checksWithRoom_(checksWithRoom) {}
  bool hasInstallDiskSpace(const std::string& dir, unsigned long long packageSize) const override {
    EXPECT_EQ(dir, "/");
    EXPECT_EQ(packageSize, downloadInfo.size);
    return checks_++ < checksWithRoom_;
  }

 private:
  int checksWithRoom_;
  mutable int checks_ = 0;
};

TEST_F(UpdaterRun, NoRoomToInstallIsFoundBeforeTheDownload) {
  // A package no volume can hold twice.
  const unsigned long long size = 1ULL << 62;
  test_support::writeFile(serve / "config.json",
                          R"({"version":"1.0.0","url":")" + server->url("/packages/lumora_1.0.0_all.deb") +
                              R"(","md5":"0123456789abcdef0123456789abcdef","size":)" + std::to_string(size) +
                              R"(,"subject":["Lumora Demo Signer"]})");
  DownloaderUpdater updater;
  listen(updater);
  ASSERT_EQ(updater.getDownloadInfo(), 0);
  EXPECT_EQ(updater.startUpdate(), AbstractUpdater::kFailure);
  EXPECT_EQ(events, (std::vector<Event>{{S::InstallDiskSpaceInsufficient, 0}}));
  EXPECT_TRUE((*server)->requestsTo("/packages/lumora_1.0.0_all.deb").empty());
  EXPECT_EQ(countLogLines(" notifyInstallDiskSpaceInsufficient: Install directory has insufficient free space: "
                          "path=/, packageSize=" + std::to_string(size)),
            1);
}

TEST_F(UpdaterRun, NoRoomLeftAtInstallFailsWithoutStartingTheInstaller) {
  useElevation("touch \"" + (work / "started").string() + "\"; exit 0");
  SpaceAtInstallUpdater updater(1);  // room before the download, none after it
  listen(updater);
  ASSERT_EQ(updater.getDownloadInfo(), 0);
  EXPECT_EQ(updater.startUpdate(), AbstractUpdater::kFailure);
  EXPECT_EQ(eventsAfterVerification(), (std::vector<Event>{{S::VerificationPassed, 90},
                                                           {S::Progress, 95},
                                                           {S::InstallDiskSpaceInsufficient, 0}}));
  EXPECT_FALSE(fs::exists(work / "started"));
  EXPECT_EQ(packagesOnDisk(), 0);
  EXPECT_EQ(record()["install_attempted"], true);
  EXPECT_EQ(record()["install_status_code"], 3);
  EXPECT_EQ(countLogLines("Install directory has insufficient free space: path=/"), 1);
  // Nothing was kept, so there is nothing to retry.
  EXPECT_FALSE(updater.retryInstall());
  EXPECT_EQ(countLogLines("No verified macOS installer is available for authorization retry"), 1);
}

// A package that cannot be installed as the system stands is refused by the plan, before the
// password prompt (no Installing 95, no elevation program), with its cause and detail; asking
// again cannot help, so the package is not kept for a retry.
struct PlanRow {
  const char* name;
  InstallCause cause;
  std::vector<std::string> unmet;
  std::vector<std::string> removals;
  const char* detail;
};
void PrintTo(const PlanRow& row, std::ostream* out) { *out << row.name; }

class PlanRefusal : public UpdaterRun, public testing::WithParamInterface<PlanRow> {};

TEST_P(PlanRefusal, FailsBeforeThePasswordWithItsCause) {
  const PlanRow& row = GetParam();
  useElevation("touch \"" + (work / "asked").string() + "\"; exit 0");
  package_plan::Plan plan = installablePlan();
  plan.cause = row.cause;
  plan.architecture = row.cause == InstallCause::Architecture ? "arm64" : "all";
  plan.nativeArchitecture = row.cause == InstallCause::Architecture ? "amd64" : "";
  plan.unmet = row.unmet;
  plan.removals = row.removals;
  PlannedUpdater updater(plan);
  listen(updater);
  ASSERT_EQ(updater.getDownloadInfo(), 0);
  EXPECT_EQ(updater.startUpdate(), AbstractUpdater::kFailure);

  EXPECT_EQ(eventsAfterVerification(), (std::vector<Event>{{S::VerificationPassed, 90},
                                                           {S::Progress, 95},
                                                           {S::InstallFailed, 0}}));
  EXPECT_FALSE(fs::exists(work / "asked"));
  EXPECT_EQ(updater.lastInstallReport().cause, row.cause);
  EXPECT_EQ(updater.lastInstallReport().detail, row.detail);
  EXPECT_EQ(updater.lastInstallReport().rootStatus, -1);
  EXPECT_EQ(packagesOnDisk(), 0);
  EXPECT_FALSE(updater.retryInstall());
  EXPECT_EQ(record()["install_status_code"], 3);
  const auto extend = uploadedExtend();
  EXPECT_EQ(extend["install_cause"], installCauseName(row.cause));
  EXPECT_FALSE(extend.contains("install_root_status"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, PlanRefusal,
    testing::Values(PlanRow{"Dependency", InstallCause::Dependency,
                            {"lumora : Depends: lumora-runtime but it is not installable"}, {},
                            "lumora : Depends: lumora-runtime but it is not installable"},
                    PlanRow{"Conflict", InstallCause::Conflict, {}, {"lumora-old", "lumora-classic"},
                            "lumora-old, lumora-classic"},
                    PlanRow{"Architecture", InstallCause::Architecture, {}, {}, "arm64 / amd64"}),
    [](const testing::TestParamInfo<PlanRow>& row) { return std::string(row.param.name); });

// What the plan and the root program say along the way reaches the front end as notices, in
// order, and the version replaced reaches telemetry; a plan that could not be made leaves the
// judgement to the root program.
TEST_F(UpdaterRun, NoticesOfThePlanAndOfTheRootProgramArriveInOrder) {
  useElevation("printf 'lumora-status\\treplaces\\t0.9\\n'\n"
               "printf 'lumora-status\\tlock-wait\\t300\\n'\n"
               "printf 'lumora-status\\tlock-free\\t\\n'\n"
               "printf 'lumora-status\\taction\\tUnpacking lumora (1.0.0)\\n'\n"
               "exit 0");
  package_plan::Plan plan = installablePlan();
  plan.replacedVersion = "0.9";
  plan.extras = {"lumora-runtime 2.1", "lumora-fonts 1.0"};
  PlannedUpdater updater(plan);
  listen(updater);
  std::vector<std::string> sequence;
  updater.statusCallback = [&](UpdateStatus status, int value) {
    events.emplace_back(status, value);
    if (status == S::Installing) sequence.push_back("installing " + std::to_string(value));
  };
  updater.installNoticeCallback = [&](const InstallNotice& notice) {
    sequence.push_back("notice " + std::to_string(static_cast<int>(notice.kind)) + " " + notice.text + " " +
                       std::to_string(notice.count));
  };
  ASSERT_EQ(updater.getDownloadInfo(), 0);
  EXPECT_EQ(updater.startUpdate(), AbstractUpdater::kSuccess);

  using K = InstallNotice::Kind;
  auto notice = [](K kind, const std::string& text, int count = 0) {
    return "notice " + std::to_string(static_cast<int>(kind)) + " " + text + " " + std::to_string(count);
  };
  EXPECT_EQ(sequence, (std::vector<std::string>{notice(K::Replaces, "0.9"),
                                                 notice(K::NeedsPackages, "lumora-runtime, lumora-fonts", 2),
                                                 "installing 95", notice(K::WaitingForLock, "300"),
                                                 notice(K::LockFree, ""),
                                                 notice(K::Action, "Unpacking lumora (1.0.0)"), "installing 100"}));
  EXPECT_EQ(updater.lastInstallReport().cause, InstallCause::None);
  EXPECT_EQ(uploadedExtend()["install_replaced_version"], "0.9");
}

TEST_F(UpdaterRun, APlanThatCannotBeMadeLeavesTheJudgementToTheRootProgram) {
  useElevation("exit 75");
  PlannedUpdater updater(package_plan::Plan{});
  listen(updater);
  ASSERT_EQ(updater.getDownloadInfo(), 0);
  EXPECT_EQ(updater.startUpdate(), AbstractUpdater::kFailure);
  EXPECT_EQ(eventsAfterVerification(), (std::vector<Event>{{S::VerificationPassed, 90},
                                                           {S::Progress, 95},
                                                           {S::Installing, 95},
                                                           {S::InstallFailed, 0}}));
  EXPECT_EQ(updater.lastInstallReport().cause, InstallCause::MaintainerScript);
  EXPECT_EQ(updater.lastInstallReport().rootStatus, 75);
}

// Every verdict of the root program, 64 to 79, reaches the engine's report and telemetry's
// `extend` as itself: its own cause and its own status, never folded into a generic failure.
// One download; each verdict is a retry of the kept package.
TEST_F(UpdaterRun, EveryRootProgramVerdictReachesTheReportAndTelemetryAsItself) {
  const fs::path verdict = work / "verdict";
  useElevation("exit \"$(cat '" + verdict.string() + "')\"");
  PlannedUpdater updater;
  listen(updater);
  ASSERT_EQ(updater.getDownloadInfo(), 0);
  std::set<InstallCause> causes;
  for (int status = 64; status <= 79; ++status) {
    SCOPED_TRACE("status " + std::to_string(status));
    test_support::writeFile(verdict, std::to_string(status));
    events.clear();
    EXPECT_FALSE(status == 64 ? updater.startUpdate() == AbstractUpdater::kSuccess : updater.retryInstall());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), (Event{S::InstallFailed, 0}));
    const InstallCause cause = installCauseFromRootStatus(status);
    EXPECT_NE(cause, InstallCause::Unknown);
    EXPECT_NE(cause, InstallCause::None);
    causes.insert(cause);
    EXPECT_EQ(updater.lastInstallReport().cause, cause);
    EXPECT_EQ(updater.lastInstallReport().rootStatus, status);
    const auto extend = uploadedExtend();
    EXPECT_EQ(extend["install_cause"], installCauseName(cause));
    EXPECT_EQ(extend["install_root_status"], status);
  }
  EXPECT_EQ(causes.size(), 16u);
  // Only those statuses are the root program's own.
  EXPECT_EQ(installCauseFromRootStatus(0), InstallCause::None);
  EXPECT_EQ(installCauseFromRootStatus(63), InstallCause::Unknown);
  EXPECT_EQ(installCauseFromRootStatus(80), InstallCause::Unknown);
  EXPECT_EQ(installCauseFromRootStatus(1), InstallCause::Unknown);
}

}  // namespace
