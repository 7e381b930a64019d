// What a run is doing and why it ended, and the words for it: the one status text behind the
// window's status line and lumora-install's progress line. No layout and no toolkit: the
// window fits these texts into its frames, the terminal into its row. Plain values and pure
// functions; each front end keeps its status on one thread.
#pragma once

#include <string>

#include "controller/downloader_states.h"
#include "controller/failure_code.h"
#include "failure_cause.h"
#include "install_report.h"
#include "window/window_text.h"

namespace run_status {

using window_text::Language;

// The stage whose text a progress update shows: the engine reports progress after the
// download too (95 at the end of verification).
enum class Stage { Downloading, Verifying, Installing };

enum class Phase {
  Idle,       // no run asked for
  Starting,   // a run or retry asked for, nothing reported yet
  Running,
  Completed,
  Failed,
};

struct RunStatus {
  Phase phase = Phase::Idle;
  Stage stage = Stage::Downloading;
  double progress = 0;                // percent; within a run it never falls
  bool authorizationGranted = false;  // the password was given and the root program runs
  // The install step's own account: the wait for the package manager's lock and its current
  // action while it works, the cause after a failure.
  bool waitingForLock = false;
  std::string installAction;    // as the package manager put it
  InstallReport installReport;  // the last report of this attempt; cause None: none
  FailureCause failureCause;    // why the run failed before or outside the install step
  FailureCode failureCode = FailureCode::Unknown;  // of a Failed run
};

// A run or a retry begins: nothing of the last attempt is kept.
RunStatus started();

// The controller's states, one function each. Stages raise the progress to their floor
// (verifying 80, installing 95, authorized 96); completion sets 100.
RunStatus downloadStarted(const RunStatus& s);
RunStatus verifying(const RunStatus& s);
RunStatus installing(const RunStatus& s, bool authorized);
RunStatus completed(const RunStatus& s);
RunStatus failed(const RunStatus& s, FailureCode code);
// A percent of the current stage, clamped to 0..100; a lower one than shown changes nothing.
RunStatus progressed(const RunStatus& s, int percent);
// The one mapping of a controller state onto the functions above. `text` is the Failed
// state's failure code by its wire name.
RunStatus onStateChanged(const RunStatus& s, DownloaderState state, int value, const std::string& text);

// Accounts of the install step and the engine's cause; outside a run they change nothing, so a
// late report never lands on a finished page.
RunStatus onInstallNotice(const RunStatus& s, const InstallNotice& notice);
RunStatus onInstallReport(const RunStatus& s, const InstallReport& report);
RunStatus onFailureCause(const RunStatus& s, const FailureCause& cause);

// Between the request for a run and its end.
bool running(const RunStatus& s);

// The status without the password request and the package manager's action: the first
// progress text, "Downloading...  42%", the verifying, installing or lock-waiting text with its
// percent, the completion, or the failure text of the failure code.
std::string statusText(const RunStatus& s, Language language);
// The installing text before the password was given: the request goes beside or under it.
bool asksForPassword(const RunStatus& s);
// The password was given and the root program installs: nothing may interrupt it now.
bool rootProgramRuns(const RunStatus& s);
// What the package manager is doing, while the root program runs and waits for no lock;
// empty otherwise. As the package manager put it: the front end makes it printable and fits it.
std::string shownAction(const RunStatus& s);
// Why the run failed, as one sentence: the install step's cause where it gave one, else the
// engine's. Empty when neither is known and for a dismissed prompt, which the failure text
// already names.
std::string causeText(const RunStatus& s, Language language, window_text::CauseForm form);

}  // namespace run_status
