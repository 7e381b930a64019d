/*
 * Runs the download controller against a scripted updater and checks what a front end is told,
 * what the telemetry record holds and which lines reach the log. The fixture's factory hands the
 * controller updaters that replay a list of statuses, and its callback stores the resulting states
 * under a mutex. A test starts a run, waits for it to end, then takes the states and reads the
 * record, which belongs to a process-wide object and is therefore read only once the run is over.
 * The last two tests need no run: they pin the texts and mappings of the exit and failure enums.
 */
#include "controller/DownloaderController.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <iterator>
#include <mutex>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "support/log_capture.h"
#include "support/scripted_updater.h"
#include "support/settings_override.h"
#include "support/temp_dir.h"
#include "teach_report.h"

using State = std::tuple<DownloaderState, int, std::string>;

using test_support::ScriptedUpdater;
using test_support::Event;

namespace {

// The result defaults to failure, so a case that should complete has to pass kSuccess itself;
// events alone, even Installing at 100, are not meant to stand for success.
ScriptedUpdater::Script run(int info, std::vector<Event> events = {},
                            std::uint16_t result = AbstractUpdater::kFailure) {
  return test_support::scripted(info, std::move(events), result);
}

// A test must end its run before it returns: the states, the condition variable and the mutex are
// declared after the controller, so they are destroyed before it, and a late callback would touch
// them.
class ControllerTest : public testing::Test {
 protected:
  void SetUp() override {
    test_support::startTestLog(home);
    // Nothing listens there: the upload fails at once and the record stays readable.
    test_settings::set(build_settings::Setting::TelemetryUrl, "https://127.0.0.1:9/telemetry");
  }

  // Replaces any earlier controller, so a test can call this once per case. The script is captured
  // by value and copied into each updater, because the factory is called more than once: by the
  // constructor and again for a started download.
  DownloaderController& makeController(ScriptedUpdater::Script script) {
    controller = std::make_unique<DownloaderController>([this, script] {
      ++updatersMade;
      auto updater = std::make_unique<ScriptedUpdater>(script);
      // A borrowed pointer, taken before ownership moves to the controller. It is valid only as
      // long as the controller keeps that updater.
      lastUpdater = updater.get();
      return std::unique_ptr<AbstractUpdater>(std::move(updater));
    });
    controller->stateCallback = [this](DownloaderState state, int value, const std::string& text) {
      // A run's end is told last: a front end told of it may start the next run at once.
      if ((state == DownloaderState::Completed || state == DownloaderState::Failed) && controller->isRunning()) {
        // Counted here and compared with zero by the tests, so a wrong order shows up as a failure
        // of the case that caused it.
        ++endsToldWhileRunning;
      }
      std::lock_guard<std::mutex> lock(mutex);
      // Stored under the lock because the test's own thread waits on this list and takes it while
      // a run may still be reporting.
      states.emplace_back(state, value, text);
      told.notify_all();
    };
    return *controller;
  }

  // Gives a run at least five seconds, 5000 sleeps of a millisecond, then fails. Idle does not yet
  // mean that the end was told, as the final callback comes after isRunning turns false; a test
  // that reads the last state without a shutdown needs waitForEnd. The ASSERT leaves only this
  // function, so the calling test goes on after a failure.
  void waitIdle() {
    for (int i = 0; i < 5000 && controller->isRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(controller->isRunning());
  }

  // Waits until the run's end was told, which comes after it stopped running.
  void waitForEnd() {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate looks at the last stored state, so an end left over from an earlier run would
    // satisfy it at once. Take the states before waiting for a second end.
    ASSERT_TRUE(told.wait_for(lock, std::chrono::seconds(30), [this] {
      return !states.empty() && (std::get<0>(states.back()) == DownloaderState::Completed ||
                                 std::get<0>(states.back()) == DownloaderState::Failed);
    }));
  }

  // Waits for the run to end and joins its worker.
  void finish() {
    waitIdle();
    // Joining matters for the checks that follow: once the worker is gone its last callback has
    // returned, so takeStates sees the final state too.
    controller->shutdown();
  }

  nlohmann::json record() { return nlohmann::json::parse(TeachReport::getInstance()->serializedRecord()); }

  // Leaves the list empty, so the next call returns just what was told since this one. The tests
  // use that to separate a retry from the run before it, and one table case from the next.
  std::vector<State> takeStates() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::move(states);
  }

  // Declared before the controller so that the directory outlives it; the controller's destructor
  // still does shutdown work.
  test_support::TempDir home;
  std::unique_ptr<DownloaderController> controller;
  ScriptedUpdater* lastUpdater = nullptr;
  int updatersMade = 0;
  std::atomic<int> endsToldWhileRunning{0};
  std::mutex mutex;
  std::condition_variable told;
  std::vector<State> states;
};

// One scripted run and the outcome expected of it. The states leave out DownloadStarted, which the
// loop puts in front of them.
struct RunCase {
  const char* name;
  ScriptedUpdater::Script script;
  std::vector<State> states;  // after DownloadStarted
  bool finalStatus;
  const char* stage;
  const char* reason;  // empty: no failure_reason member
};

TEST_F(ControllerTest, RunsMapStatusesToStatesAndFailureCodes) {
  using S = UpdateStatus;
  using D = DownloaderState;
  // Where the updater fails without naming a failure, the expected code follows from how far it
  // came: after DownloadCompleted at 85 or VerificationPassed at 90 it is
  // PACKAGE_VERIFICATION_FAILED, and with no event at all INSTALL_FAILED. A missing way to ask for
  // the password has its own code but shares the reason install_failed. The success case adds
  // kCacheDeferred to show that success is read as a flag, not by equality. Completed carries 100
  // even if no progress was reported.
  const RunCase cases[] = {
      {"configuration fails", run(-1), {{D::Failed, 0, "DOWNLOAD_URL_FAILED"}}, false, "download_url",
       "download_url_failed"},
      {"download fails",
       run(0, {{S::Progress, 0}, {S::Progress, 42}, {S::DownloadFailed, 0}}),
       {{D::DownloadProgress, 0, ""}, {D::DownloadProgress, 42, ""}, {D::Failed, 0, "DOWNLOAD_FAILED"}},
       false, "download", "download_failed"},
      {"download disk full",
       run(0, {{S::DownloadDiskSpaceInsufficient, 0}}),
       {{D::Failed, 0, "DOWNLOAD_DISK_SPACE_INSUFFICIENT"}}, false, "download", "download_disk_space_insufficient"},
      {"verification fails after the download",
       run(0, {{S::Progress, 85}, {S::DownloadCompleted, 85}}),
       {{D::DownloadProgress, 85, ""}, {D::Verifying, 85, ""}, {D::Failed, 0, "PACKAGE_VERIFICATION_FAILED"}},
       false, "verification", "package_verification_failed"},
      {"install volume full",
       run(0, {{S::InstallDiskSpaceInsufficient, 0}}),
       {{D::Failed, 0, "INSTALL_DISK_SPACE_INSUFFICIENT"}}, false, "install", "install_disk_space_insufficient"},
      {"user cancels the prompt",
       run(0, {{S::DownloadCompleted, 85}, {S::VerificationPassed, 90}, {S::Progress, 95}, {S::Installing, 95},
            {S::InstallCancelled, 0}}),
       {{D::Verifying, 85, ""}, {D::Verifying, 90, ""}, {D::DownloadProgress, 95, ""}, {D::Installing, 95, ""},
        {D::Failed, 0, "USER_CANCEL_INSTALL"}},
       false, "install", "install_cancelled"},
      {"installer fails",
       run(0, {{S::Installing, 95}, {S::Installing, 96}, {S::InstallFailed, 0}}),
       {{D::Installing, 95, ""}, {D::Installing, 96, ""}, {D::Failed, 0, "INSTALL_FAILED"}}, false, "install",
       "install_failed"},
      {"no way to ask for the password",
       run(0, {{S::Installing, 95}, {S::InstallAuthorizationUnavailable, 0}}),
       {{D::Installing, 95, ""}, {D::Failed, 0, "INSTALL_AUTHORIZATION_UNAVAILABLE"}}, false, "install",
       "install_failed"},
      {"verified, then stopped before installing",
       run(0, {{S::DownloadCompleted, 85}, {S::VerificationPassed, 90}}),
       {{D::Verifying, 85, ""}, {D::Verifying, 90, ""}, {D::Failed, 0, "PACKAGE_VERIFICATION_FAILED"}}, false,
       "verification", "package_verification_failed"},
      {"failure without any event", run(0), {{D::Failed, 0, "INSTALL_FAILED"}}, false, "install", "install_failed"},
      {"success",
       run(0, {{S::Installing, 95}, {S::Installing, 100}}, AbstractUpdater::kSuccess | AbstractUpdater::kCacheDeferred),
       {{D::Installing, 95, ""}, {D::Installing, 100, ""}, {D::Completed, 100, ""}}, true, "completed", ""},
      {"unknown statuses are ignored",
       run(0, {{static_cast<S>(7), 5}, {static_cast<S>(1), 5}}, AbstractUpdater::kSuccess),
       {{D::Completed, 100, ""}}, true, "completed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeController(c.script).startDownload("");
    finish();
    std::vector<State> expected{{DownloaderState::DownloadStarted, 0, ""}};
    expected.insert(expected.end(), c.states.begin(), c.states.end());
    EXPECT_EQ(takeStates(), expected);
    // The exchange also resets the counter, so one case's count cannot fail the next.
    EXPECT_EQ(endsToldWhileRunning.exchange(0), 0);
    const auto r = record();
    EXPECT_EQ(r["final_status"], c.finalStatus);
    EXPECT_EQ(r["final_stage"], c.stage);
    // An empty reason means that the member must be absent, not present with an empty text. In the
    // other branch, value turns a missing member into "" and so into an ordinary mismatch.
    if (*c.reason) {
      EXPECT_EQ(r.value("failure_reason", ""), c.reason);
    } else {
      EXPECT_FALSE(r.contains("failure_reason"));
    }
    EXPECT_EQ(r["processType"], 1);
    EXPECT_EQ(r["run_status"], true);
    EXPECT_EQ(r["os_version"].get<std::string>().rfind("Linux ", 0), 0u);
  }
}

TEST_F(ControllerTest, SecondStartWhileRunningIsRefused) {
  std::promise<void> release;
  ScriptedUpdater::Script script;
  // A shared future, because the script is copied into each updater and a plain future cannot be
  // copied. The gate keeps the run open, so the refusals below do not depend on timing.
  script.gate = release.get_future().share();
  auto& c = makeController(script);
  c.startDownload("");
  ASSERT_TRUE(c.isRunning());
  c.startDownload("");
  c.retryInstall();
  // A refused start or retry must not ask the factory for another updater; a third one here would
  // mean that a refused call got past the busy check.
  EXPECT_EQ(updatersMade, 2);  // the constructor's and the run's
  EXPECT_EQ(test_support::countLogLines("Download already in progress"), 1);
  EXPECT_EQ(test_support::countLogLines("Downloader is still busy; ignore install authorization retry"), 1);
  // Has to come before finish, which would otherwise wait for a run that is still held at the
  // gate.
  release.set_value();
  finish();
}

TEST_F(ControllerTest, RetryUsesTheUpdaterOfTheFailedRun) {
  ScriptedUpdater::Script script;
  script.events = {{UpdateStatus::Installing, 95}, {UpdateStatus::InstallCancelled, 0}};
  script.retryEvents = {{UpdateStatus::Installing, 95}, {UpdateStatus::Installing, 96},
                        {UpdateStatus::Installing, 100}};
  script.retryResult = true;
  auto& c = makeController(script);
  c.startDownload("");
  // waitForEnd rather than finish, for two reasons: the controller is not shut down before the
  // retry, and the failure is surely stored by the time the last state is read below.
  waitForEnd();
  const std::string attemptId = record()["update_attempt_id"].is_null() ? "" : record()["update_attempt_id"];
  // Taking the states here also clears them, so the list compared after the retry holds the
  // retry's states alone.
  EXPECT_TRUE(shouldShowInstallAuthorizationRetry(fromWire(std::get<2>(takeStates().back()))));
  ScriptedUpdater* runUpdater = lastUpdater;

  c.retryInstall();
  finish();
  EXPECT_EQ(runUpdater->retries, 1);
  // The same pointer as before shows that the factory was not called again: the retry ran on the
  // updater of the failed run. Its states begin with Installing, since a retry tells no
  // DownloadStarted.
  EXPECT_EQ(lastUpdater, runUpdater);
  EXPECT_EQ(takeStates(), (std::vector<State>{{DownloaderState::Installing, 95, ""},
                                              {DownloaderState::Installing, 96, ""},
                                              {DownloaderState::Installing, 100, ""},
                                              {DownloaderState::Completed, 100, ""}}));
  EXPECT_EQ(record()["final_status"], true);
  EXPECT_EQ(record()["final_stage"], "completed");
  EXPECT_EQ(test_support::countLogLines("Install authorization retry completed successfully"), 1);
  EXPECT_EQ(endsToldWhileRunning.load(), 0);
}

// The script gives the retry neither events nor a result. The first run failed in the download,
// yet the retry's failure is filed under install: its stage replaces the one recorded before. The
// controller also accepts this retry although DOWNLOAD_FAILED is not a code for which a retry is
// offered.
TEST_F(ControllerTest, RetryFailingWithoutEventsIsAnInstallFailure) {
  ScriptedUpdater::Script script;
  script.events = {{UpdateStatus::DownloadFailed, 0}};
  auto& c = makeController(script);
  c.startDownload("");
  waitForEnd();
  takeStates();
  c.retryInstall();
  finish();
  EXPECT_EQ(takeStates(), (std::vector<State>{{DownloaderState::Failed, 0, "INSTALL_FAILED"}}));
  EXPECT_EQ(record()["final_stage"], "install");
  EXPECT_EQ(record()["failure_reason"], "install_failed");
}

TEST_F(ControllerTest, RetryWithoutUpdaterIsRefused) {
  // This factory yields no updater, not even for the constructor, so the retry has nothing to run
  // on. It must be refused before the controller counts as running.
  DownloaderController c([]() -> std::unique_ptr<AbstractUpdater> { return nullptr; });
  c.retryInstall();
  EXPECT_FALSE(c.isRunning());
  EXPECT_EQ(test_support::countLogLines("No downloader handler is available for install authorization retry"), 1);
}

TEST_F(ControllerTest, ManualExitIsRecordedOnceAndReportedOnce) {
  auto& c = makeController(run(0));
  c.recordManualExit(DownloaderExitStage::Configuration, DownloaderExitReason::PrivacyAgreementNotAccepted);
  // The second exit differs in both stage and reason, so the record checked below shows which call
  // won: the first one stands.
  c.recordManualExit(DownloaderExitStage::Failure, DownloaderExitReason::DownloadFailed);
  c.shutdown();
  c.shutdown();
  controller.reset();  // the destructor shuts down once more
  EXPECT_EQ(test_support::countLogLines(
                "Downloader manually closed: stage=configuration, reason=privacy_agreement_not_accepted"),
            1);
  // Read after the controller is gone, which works because the record lives in the TeachReport
  // singleton.
  const auto r = record();
  EXPECT_EQ(r["downloader_exit_type"], "manual");
  EXPECT_EQ(r["downloader_exit_stage"], "configuration");
  EXPECT_EQ(r["downloader_exit_reason"], "privacy_agreement_not_accepted");
  EXPECT_EQ(r["final_status"], false);
  EXPECT_EQ(r["final_stage"], "configuration");
  EXPECT_EQ(r["failure_reason"], "privacy_agreement_not_accepted");
  EXPECT_EQ(r["processType"], 1);
}

// A front end that does not listen changes nothing but what reaches it: the run's telemetry
// names the same stage and reason.
TEST_F(ControllerTest, TelemetryIsTheSameWhetherAFrontEndListensOrNot) {
  using S = UpdateStatus;
  // The expected stage and reason stand once per case and are checked for both passes, with and
  // without a listener, which is what makes the two records comparable.
  const struct {
    const char* name;
    ScriptedUpdater::Script script;
    bool retry;  // then retry the install: the retry's outcome is the one checked
    const char* stage;
    const char* reason;
  } cases[] = {
      {"download fails", run(0, {{S::Progress, 10}, {S::DownloadFailed, 0}}), false, "download", "download_failed"},
      {"download disk full", run(0, {{S::DownloadDiskSpaceInsufficient, 0}}), false, "download",
       "download_disk_space_insufficient"},
      {"verification fails", run(0, {{S::DownloadCompleted, 85}}), false, "verification",
       "package_verification_failed"},
      {"prompt dismissed", run(0, {{S::Installing, 95}, {S::InstallCancelled, 0}}), false, "install",
       "install_cancelled"},
      {"retry dismissed too",
       [] {
         // run fills in only the first run's part of the script, so the retry's events are added
         // here.
         auto script = run(0, {{S::Installing, 95}, {S::InstallCancelled, 0}});
         script.retryEvents = {{S::Installing, 95}, {S::InstallCancelled, 0}};
         return script;
       }(),
       true, "install", "install_cancelled"},
  };
  for (const auto& c : cases) {
    for (bool listening : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (listening ? ", listened to" : ", not listened to"));
      auto& subject = makeController(c.script);
      // Removed before the start, while no run can be using the callback.
      if (!listening) subject.stateCallback = nullptr;
      subject.startDownload("");
      // waitIdle, not waitForEnd: without a listener no state is ever stored, and waitForEnd would
      // sit out its 30 seconds and fail.
      waitIdle();
      if (c.retry) {
        subject.retryInstall();
        waitIdle();
      }
      subject.shutdown();
      const auto r = record();
      EXPECT_EQ(r["final_status"], false);
      EXPECT_EQ(r["final_stage"], c.stage);
      EXPECT_EQ(r.value("failure_reason", ""), c.reason);
      // Shows that the pass really was listened to or not, and empties the list for the next pass.
      EXPECT_EQ(takeStates().empty(), !listening);
    }
  }
}

TEST(ControllerNames, ExitStageAndReasonTexts) {
  EXPECT_STREQ(downloaderExitStageName(DownloaderExitStage::Configuration), "configuration");
  EXPECT_STREQ(downloaderExitStageName(DownloaderExitStage::Failure), "failure");
  // The value just past the two stages, to reach the fallback text.
  EXPECT_STREQ(downloaderExitStageName(static_cast<DownloaderExitStage>(2)), "unknown");
  const char* reasons[] = {"before_start",
                           "privacy_agreement_not_accepted",
                           "install_path_empty",
                           "install_path_invalid_or_not_writable",
                           "install_disk_space_insufficient",
                           "download_url_failed",
                           "download_failed",
                           "download_disk_space_insufficient",
                           "package_verification_failed",
                           "install_failed",
                           "install_cancelled",
                           "unknown_failure"};
  // The index is cast to the enum, so the array has to follow the enum's numeric order; a reason
  // inserted in the middle shifts the names after it.
  for (int i = 0; i < 12; ++i) EXPECT_STREQ(downloaderExitReasonName(static_cast<DownloaderExitReason>(i)), reasons[i]);
  // 12 and -1 lie just outside the range 0 to 11. They give the same text as the last real reason.
  EXPECT_STREQ(downloaderExitReasonName(static_cast<DownloaderExitReason>(12)), "unknown_failure");
  EXPECT_STREQ(downloaderExitReasonName(static_cast<DownloaderExitReason>(-1)), "unknown_failure");
}

// Every code has its own wire name and comes back from it; any other text, however close,
// is the generic failure.
TEST(FailureCodes, WireNamesRoundTripAndOtherTextIsUnknown) {
  using F = FailureCode;
  using R = DownloaderExitReason;
  // Going from code to reason loses detail: InstallFailed and InstallAuthorizationUnavailable both
  // become the reason InstallFailed. Only UserCancelInstall offers the retry. Unknown has the
  // empty wire name, so an empty text also comes back as Unknown.
  const struct {
    F code;
    const char* wire;
    R reason;
    bool retry;
  } rows[] = {
      {F::DownloadUrlFailed, "DOWNLOAD_URL_FAILED", R::DownloadUrlFailed, false},
      {F::DownloadFailed, "DOWNLOAD_FAILED", R::DownloadFailed, false},
      {F::DownloadDiskSpaceInsufficient, "DOWNLOAD_DISK_SPACE_INSUFFICIENT", R::DownloadDiskSpaceInsufficient, false},
      {F::InstallDiskSpaceInsufficient, "INSTALL_DISK_SPACE_INSUFFICIENT", R::InstallDiskSpaceInsufficient, false},
      {F::PackageVerificationFailed, "PACKAGE_VERIFICATION_FAILED", R::PackageVerificationFailed, false},
      {F::InstallFailed, "INSTALL_FAILED", R::InstallFailed, false},
      {F::UserCancelInstall, "USER_CANCEL_INSTALL", R::InstallCancelled, true},
      {F::InstallAuthorizationUnavailable, "INSTALL_AUTHORIZATION_UNAVAILABLE", R::InstallFailed, false},
      {F::Unknown, "", R::UnknownFailure, false},
  };
  // One row per code, in the enum's order, so a new code cannot go without its row.
  ASSERT_EQ(std::size(rows), static_cast<std::size_t>(F::Unknown) + 1);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& row = rows[i];
    SCOPED_TRACE(row.wire);
    // Ties the row's position to the enum value. Together with the size check, this rules out a
    // doubled row hiding a missing one.
    EXPECT_EQ(static_cast<std::size_t>(row.code), i);
    EXPECT_STREQ(toWire(row.code), row.wire);
    EXPECT_EQ(fromWire(row.wire), row.code);
    EXPECT_EQ(downloaderExitReasonFromFailureCode(row.code), row.reason);
    EXPECT_EQ(shouldShowInstallAuthorizationRetry(row.code), row.retry);
  }
  // Near misses in case, surrounding blanks, a shortened name and a trailing newline, so the match
  // must be exact over the full length. The view with a length of 15 holds the 14 letters of
  // INSTALL_FAILED and a zero byte; without the explicit length it would end at that byte and be
  // the valid name.
  const std::string_view others[] = {"user_cancel_install", "INSTALL_FAILED ", " DOWNLOAD_FAILED", "DOWNLOAD",
                                     "USER_CANCEL_INSTALL\n", std::string_view("INSTALL_FAILED\0", 15),
                                     "UNKNOWN_FAILURE", "unknown_failure"};
  for (const std::string_view text : others) {
    SCOPED_TRACE(std::string(text));
    EXPECT_EQ(fromWire(text), F::Unknown);
  }
  // Comparing with a std::string compares the characters; two plain C strings would be compared by
  // address.
  EXPECT_EQ(toWire(static_cast<F>(99)), std::string());
}

}  // namespace
