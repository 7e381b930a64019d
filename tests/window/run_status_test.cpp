// The run's status text, the one both front ends say: each stage's text with its percent, the
// password request and the package manager's action as flags beside it, the failure and its
// cause, and reports that arrive outside a run. Each row is also fed to the window model,
// whose status line must say the same.
#include <gtest/gtest.h>

#include <vector>

#include "window/WindowModel.h"
#include "window/run_status.h"

using namespace run_status;
using window_text::Language;

namespace {

// Width grows with the UTF-16 length, so 10 units at 20 points measure 110. The run status
// functions take no measure; just the window model's calls need this one.
double fakeMeasure(const std::string& text, double pointSize) {
  return static_cast<double>(window_text::utf16Length(text)) * pointSize * 0.55;
}

// A controller state, or an install notice where `notice` is set.
struct Step {
  // The replay loop reads state, value and text when isNotice is false, and passes on just the
  // notice when it is true, so the unused half of a step may keep its defaults.
  DownloaderState state = DownloaderState::DownloadProgress;
  int value = 0;
  const char* text = "";
  bool isNotice = false;
  InstallNotice notice;
};

Step state(DownloaderState s, int value = 0, const char* text = "") { return Step{s, value, text, false, {}}; }

// The step's state stays at the DownloadProgress default. It does no harm, because isNotice sends
// the step to onInstallNotice instead of onStateChanged.
Step notice(InstallNotice::Kind kind, const char* text = "") {
  Step step;
  step.isNotice = true;
  step.notice.kind = kind;
  step.notice.text = text;
  return step;
}

using S = DownloaderState;
using K = InstallNotice::Kind;

}  // namespace

// Both models take the same steps one by one, and their texts are compared after the last step. A
// row therefore tests what a sequence leaves behind: Installing 95 asks for the password, and a
// following 96 both raises the percent and withdraws the request.
TEST(RunStatus, EachStageSaysTheSameInBothFrontEnds) {
  const struct {
    const char* name;
    std::vector<Step> steps;
    const char* status;
    bool asksForPassword;
    const char* action;
  } rows[] = {
      {"asked for, nothing reported", {}, "Downloading, please wait...  0%", false, ""},
      {"downloading", {state(S::DownloadStarted), state(S::DownloadProgress, 42)}, "Downloading, please wait...  42%",
       false, ""},
      {"a lower percent keeps the shown one",
       {state(S::DownloadStarted), state(S::DownloadProgress, 60), state(S::DownloadProgress, 40)},
       "Downloading, please wait...  60%", false, ""},
      {"verifying starts at 80", {state(S::DownloadProgress, 50), state(S::Verifying)}, "Verifying, please wait...  80%",
       false, ""},
      {"before the password", {state(S::Installing, 95)}, "Installing, please wait...  95%", true, ""},
      {"a progress report during the prompt keeps the request",
       {state(S::Installing, 95), state(S::DownloadProgress, 95)}, "Installing, please wait...  95%", true, ""},
      {"authorized, with an action",
       {state(S::Installing, 95), state(S::Installing, 96), notice(K::Action, "Unpacking lumora (amd64)")},
       "Installing, please wait...  96%", false, "Unpacking lumora (amd64)"},
      {"waiting for the lock hides the action",
       {state(S::Installing, 96), notice(K::Action, "Unpacking lumora (amd64)"), notice(K::WaitingForLock)},
       "Waiting for another installation to finish...  96%", false, ""},
      {"completed", {state(S::Installing, 96), state(S::Completed)}, "Installation completed", false, ""},
      {"failed",
       {state(S::Installing, 96), notice(K::Action, "Unpacking"), state(S::Failed, 0, "INSTALL_FAILED")},
       "Download or installation failed. Please try again.", false, ""},
      {"a late report does not cover the failure",
       {state(S::Failed, 0, "DOWNLOAD_FAILED"), state(S::DownloadProgress, 30), notice(K::Action, "Unpacking")},
       "Download failed. Check your network and try again.", false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RunStatus s = started();
    // English has to be chosen before the install click: once the progress page is shown, a
    // language change leaves the status line as it is, and the line would stay Chinese.
    window_model::WindowState window =
        window_model::onInstallClicked(window_model::onLanguageSelected(window_model::initialState(fakeMeasure), 2,
                                                                        fakeMeasure)
                                           .state)
            .state;
    for (const Step& step : row.steps) {
      if (step.isNotice) {
        s = onInstallNotice(s, step.notice);
        window = window_model::onInstallNotice(window, step.notice, fakeMeasure).state;
      } else {
        s = onStateChanged(s, step.state, step.value, step.text);
        window = window_model::onStateChanged(window, step.state, step.value, step.text, fakeMeasure).state;
      }
    }
    // The run status keeps no finished text; the language is given when the text is asked for. The
    // window model stores its line in the language chosen earlier.
    EXPECT_EQ(statusText(s, Language::English), row.status);
    EXPECT_EQ(asksForPassword(s), row.asksForPassword);
    EXPECT_EQ(shownAction(s), row.action);
    // The window has a single line for what the run status gives in three parts, so the expected
    // line is the stage's text followed by the request or the action. No row has both at once.
    std::string line = row.status;
    if (row.asksForPassword) line = window_text::joined(line, "Enter your password to complete installation");
    if (*row.action) line = window_text::joined(line, row.action);
    EXPECT_EQ(window.statusText, line);
  }
}

// The causes are compared with what window_text returns for the same input, so the test pins which
// cause is chosen and leaves its wording to window_text.
TEST(RunStatus, TheCauseIsTheInstallStepsElseTheEngines) {
  FailureCause refused;
  refused.stage = FailureStage::Download;
  refused.kind = FailureKind::ConnectionRefused;
  refused.service = FailureService::Package;
  InstallReport dependency;
  dependency.cause = InstallCause::Dependency;
  dependency.detail = "lumora : Depends: libfoo but it is not installable";
  const window_text::CauseForm form;
  for (Language language : {Language::SimplifiedChinese, Language::TraditionalChinese, Language::English}) {
    SCOPED_TRACE(static_cast<int>(language));
    // The cause has to be recorded before failed() ends the run. In the opposite order it would be
    // dropped, as the check on the finished run below shows.
    const RunStatus engine = failed(onFailureCause(started(), refused), FailureCode::DownloadFailed);
    EXPECT_EQ(causeText(engine, language, form), window_text::failureCauseText(language, refused));
    // Both causes are recorded here and the install step's wins. The run has not failed yet, so
    // causeText does not depend on a failure having been reported.
    const RunStatus both = onInstallReport(onFailureCause(started(), refused), dependency);
    EXPECT_EQ(causeText(both, language, form), window_text::causeText(language, dependency, form));
    // A run with no cause recorded gives an empty text, in whichever of the three languages it is
    // asked for.
    EXPECT_EQ(causeText(started(), language, form), "");
  }
  // Outside a run a report or a cause belongs to no run, and a retry forgets the last one's.
  const RunStatus finished = failed(started(), FailureCode::DownloadFailed);
  EXPECT_EQ(onFailureCause(finished, refused).failureCause.kind, FailureKind::None);
  EXPECT_EQ(onInstallReport(RunStatus{}, dependency).installReport.cause, InstallCause::None);
  // started() takes no earlier status as an argument, so a new run cannot inherit a report.
  EXPECT_EQ(started().installReport.cause, InstallCause::None);
}
