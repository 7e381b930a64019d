#include "terminal_front_end.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <thread>

#include "support/log_capture.h"
#include "support/scripted_updater.h"
#include "support/settings_override.h"
#include "teach_report.h"

using test_support::Event;
using test_support::ScriptedUpdater;
using S = UpdateStatus;
namespace tfe = terminal_front_end;

namespace {

class TerminalFrontEnd : public testing::Test {
 protected:
  void SetUp() override {
    test_support::startTestLog(home);
    test_settings::set(build_settings::Setting::TelemetryUrl, "https://127.0.0.1:9/telemetry");
    options.privacyUrl = "https://example.test/privacy";
  }

  int runWith(ScriptedUpdater::Script script, const std::string& input) {
    DownloaderController controller([this, script] {
      ++updatersMade;
      auto updater = std::make_unique<ScriptedUpdater>(script);
      lastUpdater = updater.get();
      return std::unique_ptr<AbstractUpdater>(std::move(updater));
    });
    std::istringstream in(input);
    const int status = tfe::run(controller, options, in, out, interrupted);
    retries = lastUpdater ? lastUpdater->retries : 0;
    return status;
  }

  nlohmann::json record() { return nlohmann::json::parse(TeachReport::getInstance()->serializedRecord()); }

  test_support::TempDir home;
  tfe::Options options;
  std::ostringstream out;
  std::atomic<bool> interrupted{false};
  int updatersMade = 0;
  int retries = 0;
  ScriptedUpdater* lastUpdater = nullptr;
};

const std::vector<Event> kCancelledInstall = {{S::DownloadCompleted, 85}, {S::VerificationPassed, 90},
                                              {S::Progress, 95},          {S::Installing, 95},
                                              {S::InstallCancelled, 0}};

TEST_F(TerminalFrontEnd, SuccessfulRunExitsZero) {
  options.assumeYes = true;
  const auto script = test_support::scripted(
      0, {{S::Progress, 40}, {S::DownloadCompleted, 85}, {S::Installing, 95}, {S::Installing, 96}, {S::Installing, 100}},
      AbstractUpdater::kSuccess);
  EXPECT_EQ(runWith(script, ""), tfe::kInstalled);
  const std::string text = out.str();
  EXPECT_NE(text.find("https://example.test/privacy"), std::string::npos);
  EXPECT_NE(text.find("Downloading, please wait...  40%"), std::string::npos) << text;
  EXPECT_NE(text.find("Enter your password to complete installation"), std::string::npos);
  EXPECT_NE(text.find("[##############################] Installation completed"), std::string::npos) << text;
  EXPECT_EQ(record()["final_status"], true);
  EXPECT_FALSE(record().contains("downloader_exit_type"));
}

TEST_F(TerminalFrontEnd, FailurePrintsTheCodeAndRecordsTheExit) {
  options.assumeYes = true;
  EXPECT_EQ(runWith(test_support::scripted(0, {{S::Progress, 10}, {S::DownloadFailed, 0}}), ""), tfe::kFailed);
  EXPECT_NE(out.str().find("Download failed. Check your network and try again.\nFailure code: DOWNLOAD_FAILED\n"),
            std::string::npos)
      << out.str();
  EXPECT_EQ(record()["downloader_exit_stage"], "failure");
  EXPECT_EQ(record()["downloader_exit_reason"], "download_failed");
}

TEST_F(TerminalFrontEnd, CancelledPromptOffersARetry) {
  auto script = test_support::scripted(0, kCancelledInstall);
  script.retryEvents = {{S::Installing, 95}, {S::Installing, 96}, {S::Installing, 100}};
  script.retryResult = true;
  // Enter accepts the agreement; "y" asks for the retry.
  EXPECT_EQ(runWith(script, "\ny\n"), tfe::kInstalled);
  EXPECT_EQ(retries, 1);
  EXPECT_NE(out.str().find("Failure code: USER_CANCEL_INSTALL"), std::string::npos);
  EXPECT_EQ(record()["final_status"], true);
}

TEST_F(TerminalFrontEnd, CancelledPromptUnderYesIsNotRetried) {
  options.assumeYes = true;
  EXPECT_EQ(runWith(test_support::scripted(0, kCancelledInstall), "y\ny\n"), tfe::kCancelled);
  EXPECT_EQ(retries, 0);
  EXPECT_EQ(record()["downloader_exit_reason"], "install_cancelled");
}

TEST_F(TerminalFrontEnd, DeclinedAgreementRunsNothing) {
  EXPECT_EQ(runWith(test_support::scripted(0, {}, AbstractUpdater::kSuccess), "n\n"), tfe::kCancelled);
  EXPECT_EQ(updatersMade, 1);  // only the controller's own, never started
  EXPECT_EQ(record()["downloader_exit_stage"], "configuration");
  EXPECT_EQ(record()["downloader_exit_reason"], "privacy_agreement_not_accepted");
}

TEST_F(TerminalFrontEnd, InterruptStopsTheDownload) {
  options.assumeYes = true;
  auto script = test_support::scripted(0, {{S::Progress, 20}});
  script.runUntilStopped = true;
  std::thread interrupter([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    interrupted.store(true);
  });
  EXPECT_EQ(runWith(script, ""), tfe::kCancelled);
  interrupter.join();
  EXPECT_EQ(record()["downloader_exit_type"], "manual");
  EXPECT_EQ(record()["downloader_exit_reason"], "download_failed");
  EXPECT_EQ(test_support::countLogLines("Downloader manually closed: stage=failure, reason=download_failed"), 1);
}

TEST_F(TerminalFrontEnd, TextsFollowTheLanguage) {
  options.assumeYes = true;
  options.language = tfe::languageFromLocale("zh_CN.UTF-8");
  EXPECT_EQ(runWith(test_support::scripted(0, {}, AbstractUpdater::kSuccess), ""), tfe::kInstalled);
  EXPECT_NE(out.str().find("安装完成"), std::string::npos);
}

TEST(TerminalFrontEndOptions, LanguageFromLang) {
  using L = window_text::Language;
  const std::pair<const char*, L> cases[] = {
      {"zh_CN.UTF-8", L::SimplifiedChinese}, {"zh_SG", L::SimplifiedChinese}, {"zh_TW.UTF-8", L::TraditionalChinese},
      {"zh_HK", L::TraditionalChinese},      {"en_US.UTF-8", L::English},     {"C", L::English},
      {"", L::English},                      {nullptr, L::English},
  };
  for (const auto& [lang, language] : cases) EXPECT_EQ(tfe::languageFromLocale(lang), language) << (lang ? lang : "null");
}

TEST(TerminalFrontEndOptions, Arguments) {
  auto parse = [](std::vector<std::string> args, tfe::Options& options, bool& help, std::string& error) {
    args.insert(args.begin(), "lumora-install");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return tfe::parseArguments(static_cast<int>(argv.size()), argv.data(), options, help, error);
  };
  tfe::Options options;
  bool help = false;
  std::string error;
  EXPECT_TRUE(parse({"--yes"}, options, help, error));
  EXPECT_TRUE(options.assumeYes);
  EXPECT_TRUE(parse({"-h"}, options, help, error));
  EXPECT_TRUE(help);
  EXPECT_FALSE(parse({"--bogus"}, options, help, error));
  EXPECT_NE(error.find("--bogus"), std::string::npos);
}

}  // namespace
