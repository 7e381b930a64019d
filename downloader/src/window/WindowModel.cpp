#include "window/WindowModel.h"

#include <algorithm>
#include <cmath>

#include "controller/failure_code.h"

namespace window_model {

using namespace window_text;

namespace {

// What the status line leaves free at its two ends, so a long text never touches the edges.
constexpr double kStatusMargin = 2 * 24;

// Rounded up to a whole point, so a frame built from the result is not a fraction too narrow for
// its text.
double textWidth(const TextMeasure& measure, const std::string& text, double pointSize) {
  return std::ceil(measure(text, pointSize));
}

std::string tr(const WindowState& s, const Localized& text) { return localized(languageOf(s), text); }

// The colour spans are offsets into the old text, so they are dropped with it. The wrap flag is
// cleared too, which is why wrapIfTooWide has to run after this.
void setPlainStatus(WindowState& s, const std::string& text) {
  s.statusText = text;
  s.statusSpans.clear();
  s.statusHasAction = false;
  s.statusWraps = false;
}

// A failure text wider than its place takes a second line rather than being cut.
void wrapIfTooWide(WindowState& s, const TextMeasure& measure) {
  // The 4 points of slack match those layoutFailureWithRetry adds to its label: a 200-point
  // message there gets a 204-point frame and stays on one line, so only a label that was capped
  // wraps.
  if (textWidth(measure, s.statusText, fonts::kStatus) + 4 <= s.statusFrame.width) return;
  s.statusWraps = true;
  s.statusFrame.height = frames::kStatusTwoLinesHeight;
}

// The longest start of `text` that fits `room` points, ending in "…" when cut; empty when not
// even that fits. Cut between characters, never inside one.
std::string fitted(const TextMeasure& measure, const std::string& text, double size, double room) {
  // The text is UTF-8, so its byte count says nothing about its width; each candidate is measured
  // again.
  if (textWidth(measure, text, size) <= room) return text;
  std::string cut = text;
  while (!cut.empty()) {
    // One character off the end: its continuation bytes, then its first byte.
    while (!cut.empty() && (static_cast<unsigned char>(cut.back()) & 0xC0) == 0x80) cut.pop_back();
    // Continuation bytes have the bit pattern 10xxxxxx. For "é", stored as C3 A9, the loop above
    // removes A9 and this line removes C3; stopping between them would leave invalid UTF-8.
    if (!cut.empty()) cut.pop_back();
    const std::string candidate = cut + "\u2026";
    // The ellipsis is measured along with the text. Once the cut is empty the ellipsis alone is
    // not offered, and the function returns an empty string.
    if (!cut.empty() && textWidth(measure, candidate, size) <= room) return candidate;
  }
  return {};
}

// The status line of a run that has not failed: its text, with the password request in its
// own colour beside it, or with what the package manager is doing, as cut to the line's room.
void showRunStatus(WindowState& s) {
  const Language language = languageOf(s);
  const std::string base = run_status::statusText(s.run, language);
  s.statusColor = colors::kStatusNormal;
  if (run_status::asksForPassword(s.run)) {
    const std::string request = tr(s, kPasswordRequest);
    setPlainStatus(s, joined(base, request));
    const std::size_t firstLength = utf16Length(base);
    s.statusSpans = {ColorSpan{0, firstLength, colors::kStatusNormal},
                     ColorSpan{firstLength + 2, utf16Length(request), colors::kPasswordRequest}};
    return;
  }
  const bool withAction = !run_status::shownAction(s.run).empty() && !s.installActionShown.empty();
  setPlainStatus(s, withAction ? joined(base, s.installActionShown) : base);
  s.statusHasAction = withAction;
}

// The window's own part of the last attempt's account: the action as cut, and the cause.
void clearInstallAccount(WindowState& s) {
  s.installActionShown.clear();
  s.causeDescription.clear();
  s.causeLine.clear();
  s.causeHidden = true;
}

// The install step's sentence where it fits the line, else its short form, else no line at
// all. A failure before the install step has no line of its own; the accessible description
// always has the whole sentence, so a reader still hears why.
void layoutCause(WindowState& s, const TextMeasure& measure) {
  const Language language = languageOf(s);
  const InstallReport& report = s.run.installReport;
  const auto fits = [&](const std::string& text) {
    return textWidth(measure, text, fonts::kCause) + 4 <= frames::kCauseLine.width;
  };
  const std::string full = causeText(language, report, CauseForm{true, false});
  const std::string shortForm = causeText(language, report, CauseForm{false, false});
  s.causeLine = fits(full) ? full : fits(shortForm) ? shortForm : std::string();
  s.causeFrame = frames::kCauseLine;
  s.causeHidden = s.causeLine.empty();
  s.causeDescription = run_status::causeText(s.run, language, CauseForm{true, false});
}

// Besides the button itself, this flag tells onInstallNotice, onInstallReport and onFailureCause
// whether a run is still going, and recordManualExit whether an exit may be recorded.
void setCloseButtonEnabled(WindowState& s, bool enabled) { s.closeEnabled = enabled; }

// Disabled wins over hover. The hover state is kept meanwhile, so a button enabled under the
// pointer takes the hovered colour at once.
void refreshInstallButtonStyle(WindowState& s) {
  if (!s.installEnabled) {
    s.installBackground = colors::kInstallDisabled;
  } else if (s.installHover.pointerHovered || s.installHover.pointerPressed) {
    s.installBackground = colors::kInstallHovered;
  } else {
    s.installBackground = colors::kInstallEnabled;
  }
  s.installTitle = tr(s, kInstallTitle);
}

void refreshLanguageButtonStyle(WindowState& s) {
  // Pressed is tested first, because a pressed button is usually hovered as well.
  if (s.languageHover.pointerPressed) {
    s.languageBackground = colors::kLanguagePressed;
  } else if (s.languageHover.pointerHovered) {
    s.languageBackground = colors::kLanguageHovered;
  } else {
    s.languageBackground = colors::kLanguageNormal;
  }
}

void refreshAgreementCheckbox(WindowState& s) { s.checkboxImage = s.agreeChecked ? "check_blue" : "check_gray"; }

// Checkbox, an 8-point gap, the agreement text, a 4-point gap and the link, centred as one row.
void layoutAgreementRow(WindowState& s, const TextMeasure& measure) {
  s.agreeText = tr(s, kAgreeText);
  s.licenseText = tr(s, kLicenseText);
  const double agreeWidth = textWidth(measure, s.agreeText, fonts::kAgreement) + 2;
  const double licenseWidth = textWidth(measure, s.licenseText, fonts::kAgreement) + 4;
  // The 24 is the 16-point checkbox plus its gap. With texts measuring 150.2 and 80, the widths
  // become 153 and 84 and the row 24 + 153 + 4 + 84 = 265; half of what is left, rounded down, is
  // the start.
  const double x = std::floor((kWindowWidth - (24 + agreeWidth + 4 + licenseWidth)) * 0.5);
  s.agreeButtonFrame = Rect{x, 202, 16, 16};
  s.agreeLabelFrame = Rect{x + 24, 194, agreeWidth, 25};
  s.licenseFrame = Rect{x + 24 + agreeWidth + 4, 194, licenseWidth, 25};
}

void refreshLanguageDependentViews(WindowState& s, const TextMeasure& measure) {
  s.windowTitle = tr(s, kWindowTitle);
  s.noteText = tr(s, kNoteLine);
  s.languageTitle = tr(s, kLanguageTitle);
  // Both texts change width with the language, so the whole row is measured and centred again.
  layoutAgreementRow(s, measure);  // also refreshes the licence text
  refreshInstallButtonStyle(s);
  if (s.installingPage) s.bannerImage = bannerImageName(s);
  // The progress page's texts, hidden until a run, are read by a screen reader in the
  // language it was chosen in.
  if (!s.installingPage) {
    setPlainStatus(s, tr(s, kFirstProgress));
    s.retryText = tr(s, kRetry);
  }
}

void showInstallingPage(Transition& t) {
  WindowState& s = t.state;
  s.installingPage = true;
  s.failureReason = DownloaderExitReason::UnknownFailure;
  setCloseButtonEnabled(s, false);
  s.configViewsHidden = true;
  s.slideIndex = 0;
  s.bannerImage = bannerImageName(s);
  s.bannerHidden = false;
  s.statusFrame = frames::kStatusFull;
  s.run = run_status::started();
  clearInstallAccount(s);
  showRunStatus(s);
  s.statusHidden = false;
  s.progressHidden = false;
  s.retryHidden = true;
  s.slideTimerRunning = true;
  t.effects.push_back(Effect{EffectKind::StartSlideTimer});
}

void recordManualExit(Transition& t) {
  WindowState& s = t.state;
  // Nothing is recorded after a completed install, a second time, or while closing is not allowed.
  // The second rule matters when a close request is followed by a quit request.
  if (s.automaticTermination || s.manualExitRecorded || !s.closeEnabled) return;
  s.manualExitRecorded = true;
  Effect effect{EffectKind::CallManualExit};
  if (s.installingPage) {
    effect.stage = DownloaderExitStage::Failure;
    effect.reason = s.failureReason;
  } else {
    effect.stage = DownloaderExitStage::Configuration;
    effect.reason = s.agreeChecked ? DownloaderExitReason::BeforeStart
                                   : DownloaderExitReason::PrivacyAgreementNotAccepted;
  }
  t.effects.push_back(effect);
}

// Message and retry link side by side, centred together; a long message gives way to the link.
void layoutFailureWithRetry(WindowState& s, const std::string& message, const TextMeasure& measure) {
  s.retryText = tr(s, kRetry);
  const double retryWidth = textWidth(measure, s.retryText, fonts::kRetry) + 6;
  // The 56 points are the 8-point gap plus 24 at each side. With a 60-point link the label gets at
  // most the window width less 116, and the row then starts at x = 24.
  const double labelWidth =
      std::min(textWidth(measure, message, fonts::kStatus) + 4, kWindowWidth - retryWidth - 56);
  const double x = std::floor((kWindowWidth - (8 + labelWidth + retryWidth)) * 0.5);
  s.statusFrame = Rect{x, 44, labelWidth, 28};
  setPlainStatus(s, message);
  // Needs the frame and the text set above: it compares the two and, for a capped label, makes the
  // frame two lines high.
  wrapIfTooWide(s, measure);
  s.retryFrame = Rect{x + labelWidth + 8, 44, retryWidth, 28};
  s.retryHidden = false;
}

}  // namespace

// Index 0 and any value outside 1 and 2 give Simplified Chinese.
Language languageOf(const WindowState& s) {
  if (s.languageIndex == 1) return Language::TraditionalChinese;
  if (s.languageIndex == 2) return Language::English;
  return Language::SimplifiedChinese;
}

double closeButtonAlpha(const WindowState& s) { return s.closeEnabled ? 1.0 : kCloseButtonDisabledAlpha; }

std::string bannerImageName(const WindowState& s) {
  // Slides count from 0 and file names from 1: slide 0 in English is "installer_banner1_en".
  return "installer_banner" + std::to_string(s.slideIndex + 1) + (isZh(languageOf(s)) ? "_zh" : "_en");
}

// Fills in the progress page's status text and frames along with the first page, so the state is
// complete before a run. The measure is needed already here, for the agreement row.
WindowState initialState(const TextMeasure& measure) {
  WindowState s;
  s.windowTitle = kWindowTitle.zhHans;
  s.languageTitle = tr(s, kLanguageTitle);
  refreshLanguageButtonStyle(s);
  refreshAgreementCheckbox(s);
  layoutAgreementRow(s, measure);
  refreshInstallButtonStyle(s);
  s.noteText = kNoteLine.zhHans;
  s.statusText = kFirstProgress.zhHans;
  s.statusColor = colors::kGreyText;
  s.statusFrame = frames::kStatusFull;
  s.retryFrame = frames::kRetryInitial;
  return s;
}

Transition updateState(const WindowState& current, int windowState) {
  Transition t{current, {}, true};
  WindowState& s = t.state;
  switch (windowState) {
    case 0:
      if (!s.installingPage) showInstallingPage(t);
      s.run = run_status::downloadStarted(s.run);
      break;
    case 1: s.run = run_status::verifying(s.run); break;
    case 2: s.run = run_status::installing(s.run, false); break;
    case 3: s.run = run_status::installing(s.run, true); break;
    case 4:
      s.run = run_status::completed(s.run);
      setCloseButtonEnabled(s, true);
      s.automaticTermination = true;
      t.effects.push_back(Effect{EffectKind::CloseAfterCompletion});
      break;
    default: return t;
  }
  showRunStatus(s);
  return t;
}

Transition updateProgress(const WindowState& current, int percent) {
  Transition t{current, {}, true};
  WindowState& s = t.state;
  // A late report does not cover a finished page's text.
  if (s.run.phase == run_status::Phase::Failed || s.run.phase == run_status::Phase::Completed) return t;
  s.run = run_status::progressed(s.run, percent);
  showRunStatus(s);
  return t;
}

Transition onFinished(const WindowState& current, bool succeeded, const std::string& failureCode,
                      const TextMeasure& measure) {
  if (succeeded) return updateState(current, 4);
  Transition t{current, {}, true};
  if (!t.state.installingPage) showInstallingPage(t);
  WindowState& s = t.state;
  const FailureCode code = fromWire(failureCode);
  s.run = run_status::failed(s.run, code);
  s.installActionShown.clear();
  s.slideTimerRunning = false;
  t.effects.push_back(Effect{EffectKind::StopSlideTimer});
  setCloseButtonEnabled(s, true);
  s.failureReason = downloaderExitReasonFromFailureCode(code);
  s.statusColor = colors::kFailure;
  // A retry from here runs the installer again on this run's package.
  s.retryStartsRun = false;
  const std::string message = run_status::statusText(s.run, languageOf(s));
  if (shouldShowInstallAuthorizationRetry(code)) {
    layoutFailureWithRetry(s, message, measure);
  } else {
    s.statusFrame = frames::kStatusFailure;
    setPlainStatus(s, message);
    wrapIfTooWide(s, measure);
    s.retryHidden = true;
  }
  layoutCause(s, measure);
  return t;
}

Transition onRunRefused(const WindowState& current, RunRefusal why, const std::string& detail,
                        const TextMeasure& measure) {
  Transition t{current, {}, true};
  if (!t.state.installingPage) showInstallingPage(t);
  WindowState& s = t.state;
  // Nothing ran, so nothing of a run may land on this page.
  s.run = run_status::RunStatus{};
  s.slideTimerRunning = false;
  t.effects.push_back(Effect{EffectKind::StopSlideTimer});
  setCloseButtonEnabled(s, true);
  // Nothing ran: closing now reports where the user was before asking.
  s.retryStartsRun = s.runRequest == RunRequest::Start;
  s.failureReason = s.retryStartsRun ? DownloaderExitReason::BeforeStart : DownloaderExitReason::InstallCancelled;
  s.statusColor = colors::kFailure;
  const std::string message = why == RunRefusal::AnotherRun ? tr(s, kAnotherRunRunning)
                                                            : failureText(languageOf(s), FailureCode::Unknown);
  layoutFailureWithRetry(s, message, measure);
  s.causeDescription = detail;
  s.causeLine.clear();
  s.causeHidden = true;
  return t;
}

Transition onInstallNotice(const WindowState& current, const InstallNotice& notice, const TextMeasure& measure) {
  Transition t{current, {}, true};
  WindowState& s = t.state;
  // Only while a run is going: a failure or completion page keeps its text.
  if (!s.installingPage || s.closeEnabled) return t;
  s.run = run_status::onInstallNotice(s.run, notice);
  if (notice.kind == InstallNotice::Kind::WaitingForLock) s.installActionShown.clear();
  if (notice.kind == InstallNotice::Kind::Action) {
    // Room for the widest installing text, "100%", so the action keeps its cut to the end.
    const double used = textWidth(measure, joined(withPercent(tr(s, kInstalling), 100), ""), fonts::kStatus);
    s.installActionShown =
        fitted(measure, notice.text, fonts::kStatus, frames::kStatusFull.width - kStatusMargin - used);
  }
  // Before the authorization the password request keeps the line; state 3 shows the rest.
  if (!run_status::asksForPassword(s.run)) showRunStatus(s);
  return t;
}

Transition onInstallReport(const WindowState& current, const InstallReport& report) {
  Transition t{current, {}, true};
  if (t.state.installingPage && !t.state.closeEnabled) t.state.run = run_status::onInstallReport(t.state.run, report);
  return t;
}

Transition onFailureCause(const WindowState& current, const FailureCause& cause) {
  Transition t{current, {}, true};
  if (t.state.installingPage && !t.state.closeEnabled) t.state.run = run_status::onFailureCause(t.state.run, cause);
  return t;
}

Transition onStateChanged(const WindowState& s, DownloaderState state, int value, const std::string& text,
                          const TextMeasure& measure) {
  // The meaning of value depends on the state: a percent for DownloadProgress, and for Installing
  // whether authorization was given. The text is read only for Failed, as the failure code.
  switch (state) {
    case DownloaderState::DownloadStarted: return updateState(s, 0);
    case DownloaderState::DownloadProgress: return updateProgress(s, value);
    case DownloaderState::Verifying: return updateState(s, 1);
    case DownloaderState::Installing: return updateState(s, value >= kInstallingAuthorized ? 3 : 2);
    case DownloaderState::Completed: return updateState(s, 4);
    case DownloaderState::Failed: return onFinished(s, false, text, measure);
  }
  return Transition{s, {}, true};
}

Transition onLanguageClicked(const WindowState& s) {
  return Transition{s, {Effect{EffectKind::ShowLanguageMenu}}, true};
}

Transition onLanguageSelected(const WindowState& current, std::int64_t languageIndex, const TextMeasure& measure) {
  Transition t{current, {}, true};
  // An index outside 0 to 2 keeps the present language and lays nothing out again.
  if (languageIndex < 0 || languageIndex > 2) return t;
  t.state.languageIndex = languageIndex;
  refreshLanguageDependentViews(t.state, measure);
  return t;
}

Transition onAgreementToggled(const WindowState& current) {
  Transition t{current, {}, true};
  WindowState& s = t.state;
  s.agreeChecked = !s.agreeChecked;
  refreshAgreementCheckbox(s);
  // The install button follows the checkbox both ways, so clearing the tick disables it again.
  s.installEnabled = s.agreeChecked;
  refreshInstallButtonStyle(s);
  return t;
}

Transition onHover(const WindowState& current, HoverTarget target, HoverState hover) {
  Transition t{current, {}, true};
  if (target == HoverTarget::InstallButton) {
    t.state.installHover = hover;
    refreshInstallButtonStyle(t.state);
  } else {
    t.state.languageHover = hover;
    refreshLanguageButtonStyle(t.state);
  }
  return t;
}

Transition onInstallClicked(const WindowState& current) {
  Transition t{current, {}, true};
  // Tested here too, so a click that arrives without the agreement changes nothing.
  if (!current.agreeChecked) return t;
  showInstallingPage(t);
  // Remembered for onRunRefused, which has to know whether a start or a retry was turned down.
  t.state.runRequest = RunRequest::Start;
  t.effects.push_back(Effect{EffectKind::CallInstall});
  return t;
}

Transition onLicenseClicked(const WindowState& s) {
  return Transition{s, {Effect{EffectKind::OpenPrivacyAgreement}}, true};
}

Transition onRetryClicked(const WindowState& current) {
  Transition t{current, {}, true};
  showInstallingPage(t);
  // After a refused Install Now the link asks for the run again; otherwise for the retry.
  const bool start = current.retryStartsRun;
  t.state.runRequest = start ? RunRequest::Start : RunRequest::InstallRetry;
  t.effects.push_back(Effect{start ? EffectKind::CallInstall : EffectKind::CallRetryInstall});
  return t;
}

Transition onSlideTimer(const WindowState& current) {
  Transition t{current, {}, true};
  // Wraps round: after slide kSlideCount - 1 comes 0.
  t.state.slideIndex = (t.state.slideIndex + 1) % kSlideCount;
  t.state.bannerImage = bannerImageName(t.state);
  return t;
}

Transition onCloseRequested(const WindowState& current) {
  Transition t{current, {}, true};
  if (!current.closeEnabled) {
    t.accepted = false;
    return t;
  }
  // Comes before the terminate effect, so a caller working through the list in order reports the
  // exit before the program ends.
  recordManualExit(t);
  t.effects.push_back(Effect{EffectKind::RequestTerminate});
  return t;
}

// The same decision as onCloseRequested but without RequestTerminate, as quitting is already under
// way.
Transition onQuitRequested(const WindowState& current) {
  Transition t{current, {}, true};
  if (!current.closeEnabled) {
    t.accepted = false;
    return t;
  }
  recordManualExit(t);
  return t;
}

// Records the exit under the usual conditions without deciding on a close: accepted stays true
// even while closing is not allowed.
Transition recordManualExitIfNeeded(const WindowState& current) {
  Transition t{current, {}, true};
  recordManualExit(t);
  return t;
}

}  // namespace window_model
