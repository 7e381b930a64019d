/*
 * Follows one run as a plain value: each transition copies the status it is given, changes the
 * copy and returns it, so the caller must store the result. Controller states enter through
 * onStateChanged, which picks the transition; notices, reports and causes enter separately and
 * count only while running() holds. The text functions below derive the words from the stored
 * phase, stage and flags and change nothing.
 */
#include "window/run_status.h"

#include <algorithm>

namespace run_status {

using namespace window_text;

namespace {

// Drops any fraction, so the shown percent never runs ahead of the progress.
int percentOf(double progress) { return static_cast<int>(progress); }

const Localized& stageText(Stage stage) {
  switch (stage) {
    case Stage::Verifying: return kVerifying;
    case Stage::Installing: return kInstalling;
    case Stage::Downloading: break;
  }
  return kDownloading;
}

// Enters a stage from whatever phase came before. The floor only lifts: verifying at 42 shows 80,
// at 83 it stays 83.
RunStatus atStage(const RunStatus& s, Stage stage, double floorValue) {
  RunStatus next = s;
  next.phase = Phase::Running;
  next.stage = stage;
  next.progress = std::max(next.progress, floorValue);
  return next;
}

}  // namespace

// Starting from defaults matters for a retry: progress left at 96 would otherwise hold the new
// attempt there, and an old authorization would suppress the password request.
RunStatus started() {
  RunStatus s;
  s.phase = Phase::Starting;
  return s;
}

RunStatus downloadStarted(const RunStatus& s) { return atStage(s, Stage::Downloading, 0); }

RunStatus verifying(const RunStatus& s) { return atStage(s, Stage::Verifying, 80); }

// A later call with `authorized` false keeps both the grant and the 96.
RunStatus installing(const RunStatus& s, bool authorized) {
  RunStatus next = atStage(s, Stage::Installing, authorized ? 96 : 95);
  // Once given, the authorization holds for the rest of the attempt.
  if (authorized) next.authorizationGranted = true;
  return next;
}

RunStatus completed(const RunStatus& s) {
  RunStatus next = s;
  next.phase = Phase::Completed;
  next.progress = 100;
  return next;
}

// Ends running(), so a report or cause has to arrive before this call to be kept. Stage and
// progress stay where the run stopped.
RunStatus failed(const RunStatus& s, FailureCode code) {
  RunStatus next = s;
  next.phase = Phase::Failed;
  next.failureCode = code;
  // The install step's activity ended with the run; its report and the cause stay.
  next.waitingForLock = false;
  next.installAction.clear();
  return next;
}

RunStatus progressed(const RunStatus& s, int percent) {
  RunStatus next = s;
  // A report is the run's first sign of life where its start was not reported.
  if (next.phase == Phase::Starting) next.phase = Phase::Running;
  // With 80 shown, a report of 42 leaves 80 and one of 250 gives 100.
  const int shown = std::clamp(percentOf(s.progress), 0, 100);
  next.progress = std::max(std::clamp(percent, 0, 100), shown);
  return next;
}

RunStatus onStateChanged(const RunStatus& s, DownloaderState state, int value, const std::string& text) {
  switch (state) {
    case DownloaderState::DownloadStarted: return downloadStarted(s);
    case DownloaderState::DownloadProgress: return progressed(s, value);
    case DownloaderState::Verifying: return verifying(s);
    case DownloaderState::Installing: return installing(s, value >= kInstallingAuthorized);
    case DownloaderState::Completed: return completed(s);
    case DownloaderState::Failed: return failed(s, fromWire(text));
  }
  // Reached only by a state that no case handles.
  return s;
}

RunStatus onInstallNotice(const RunStatus& s, const InstallNotice& notice) {
  if (!running(s)) return s;
  RunStatus next = s;
  switch (notice.kind) {
    case InstallNotice::Kind::WaitingForLock:
      next.waitingForLock = true;
      // Otherwise the action from before the wait would reappear once the lock is free.
      next.installAction.clear();
      break;
    case InstallNotice::Kind::LockFree: next.waitingForLock = false; break;
    case InstallNotice::Kind::Action: next.installAction = notice.text; break;
    // Said once, before the password request; no part of the status line.
    case InstallNotice::Kind::NeedsPackages:
    case InstallNotice::Kind::Replaces: break;
  }
  return next;
}

RunStatus onInstallReport(const RunStatus& s, const InstallReport& report) {
  RunStatus next = s;
  if (running(s)) next.installReport = report;
  return next;
}

RunStatus onFailureCause(const RunStatus& s, const FailureCause& cause) {
  RunStatus next = s;
  if (running(s)) next.failureCause = cause;
  return next;
}

bool running(const RunStatus& s) { return s.phase == Phase::Starting || s.phase == Phase::Running; }

std::string statusText(const RunStatus& s, Language language) {
  switch (s.phase) {
    case Phase::Idle:
    case Phase::Starting: return localized(language, kFirstProgress);
    case Phase::Completed: return localized(language, kCompleted);
    case Phase::Failed: return failureText(language, s.failureCode);
    case Phase::Running: break;
  }
  // The flag may be set in an earlier stage; it changes the text only once installing.
  const bool waiting = s.stage == Stage::Installing && s.waitingForLock;
  return withPercent(localized(language, waiting ? kWaitingForLock : stageText(s.stage)), percentOf(s.progress));
}

bool asksForPassword(const RunStatus& s) {
  return s.phase == Phase::Running && s.stage == Stage::Installing && !s.authorizationGranted;
}

bool rootProgramRuns(const RunStatus& s) {
  return s.phase == Phase::Running && s.stage == Stage::Installing && s.authorizationGranted;
}

// An action noticed during a lock wait is stored but stays hidden until the lock is free.
std::string shownAction(const RunStatus& s) {
  return rootProgramRuns(s) && !s.waitingForLock ? s.installAction : std::string();
}

std::string causeText(const RunStatus& s, Language language, CauseForm form) {
  const std::string sentence = window_text::causeText(language, s.installReport, form);
  // A failure before the install step has only the engine's cause.
  return sentence.empty() ? failureCauseText(language, s.failureCause) : sentence;
}

}  // namespace run_status
