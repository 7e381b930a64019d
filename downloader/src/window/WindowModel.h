// The installer window as plain state: every flag, text, frame, colour, hidden flag and image
// name that the window shows, and the pure transitions that change them. Each transition
// takes the current state and its input and returns the new state together with the effects
// the view must carry out afterwards, in order (start a timer, call a callback, close soon...).
// No toolkit types: the Qt view renders a WindowState and runs the effects.
//
// Geometry is in points with the origin at the bottom-left corner of the 640 x 420 content
// area, y growing upwards; the view converts to its own origin. Text ranges count UTF-16
// code units. Nothing here is thread-safe: the view keeps the state on its GUI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "controller/downloader_states.h"
#include "install_report.h"
#include "window/run_status.h"
#include "window/window_text.h"

namespace window_model {

using window_text::Language;

struct Rgba {
  double r = 0, g = 0, b = 0, a = 1;
  bool operator==(const Rgba& o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
  bool operator!=(const Rgba& o) const { return !(*this == o); }
};
// A colour given as red, green and blue out of 255.
constexpr Rgba rgb255(int r, int g, int b) { return Rgba{r / 255.0, g / 255.0, b / 255.0, 1.0}; }

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect& o) const {
    return x == o.x && y == o.y && width == o.width && height == o.height;
  }
};

// Window size and the fixed frames of the controls that never move.
constexpr double kWindowWidth = 640;
constexpr double kWindowHeight = 420;

namespace colors {
constexpr Rgba kWindowBackground = rgb255(245, 245, 245);
constexpr Rgba kContentBackground = rgb255(255, 255, 255);
constexpr Rgba kGreyText = rgb255(97, 100, 105);
constexpr Rgba kDarkText = rgb255(29, 33, 40);
constexpr Rgba kNoteText = rgb255(141, 143, 147);
constexpr Rgba kLicenseLink = rgb255(0, 90, 217);
constexpr Rgba kRetryLink = rgb255(0, 117, 255);
constexpr Rgba kLanguageBorder = rgb255(232, 233, 234);
constexpr Rgba kLanguageNormal = rgb255(255, 255, 255);
constexpr Rgba kLanguageHovered = rgb255(234, 234, 235);
constexpr Rgba kLanguagePressed = rgb255(229, 229, 230);
constexpr Rgba kInstallEnabled = rgb255(1, 117, 255);
constexpr Rgba kInstallHovered = rgb255(41, 144, 255);
constexpr Rgba kInstallDisabled = rgb255(128, 186, 255);
constexpr Rgba kInstallTitle = rgb255(255, 255, 255);
constexpr Rgba kStatusNormal = rgb255(97, 100, 105);
constexpr Rgba kPasswordRequest = rgb255(244, 58, 58);
constexpr Rgba kFailure = Rgba{0.96, 0.23, 0.23, 1.0};
}  // namespace colors

namespace frames {
constexpr Rect kBanner{0, 0, 640, 420};
constexpr Rect kLogo{270, 244, 100, 102};
constexpr Rect kLanguageContainer{514, 378, 110, 28};
constexpr Rect kLanguageIcon{8, 4, 20, 20};  // inside the container
constexpr Rect kLanguageTitle{32, 5, 56, 18};
constexpr Rect kLanguageArrow{92, 7, 14, 14};
constexpr Rect kInstallButton{220, 128, 200, 44};
constexpr Rect kNoteLine{0, 74, 640, 22};
constexpr Rect kStatusFull{0, 44, 640, 28};
constexpr Rect kStatusFailure{48, 44, 544, 28};
constexpr Rect kProgressBar{95, 32, 450, 12};
constexpr Rect kRetryInitial{508, 44, 82, 28};
// Under the progress bar, as wide as the failure text above it.
constexpr Rect kCauseLine{48, 10, 544, 18};
// A failure text too wide for one line takes two, upwards from the same bottom edge.
constexpr double kStatusTwoLinesHeight = 40;
}  // namespace frames

// Font sizes in points (the system font; the install title is light, not bold).
namespace fonts {
constexpr double kAgreement = 16;
constexpr double kLanguageTitle = 12;
constexpr double kInstallTitle = 15;
constexpr double kNote = 13;
constexpr double kStatus = 14;
constexpr double kRetry = 14;
constexpr double kCause = 12;
}  // namespace fonts

// Width of a text in the system font of a size, in points, not rounded. The view measures
// with its real fonts; tests use a fixed advance per character.
using TextMeasure = std::function<double(const std::string& utf8, double pointSize)>;

// A part of the status text in its own colour; start and length in UTF-16 code units.
struct ColorSpan {
  std::size_t start = 0;
  std::size_t length = 0;
  Rgba color;
  bool operator==(const ColorSpan& o) const {
    return start == o.start && length == o.length && color == o.color;
  }
};

struct HoverState {
  bool pointerHovered = false;
  bool pointerPressed = false;
};

// What the window asked of the controller last: a run (Install Now) or the install
// authorization retry. The retry link repeats it when it was refused.
enum class RunRequest { Start, InstallRetry };

// Why the window's request did not start: another Lumora run holds the run lock, or there is
// no private folder for the lock.
enum class RunRefusal { AnotherRun, NoRunFolder };

struct WindowState {
  // Bookkeeping of the run.
  bool installingPage = false;
  bool closeEnabled = true;
  bool automaticTermination = false;
  bool manualExitRecorded = false;
  DownloaderExitReason failureReason = DownloaderExitReason::UnknownFailure;
  std::int64_t languageIndex = 0;
  std::int64_t slideIndex = 0;
  bool slideTimerRunning = false;

  std::string windowTitle;

  // Configuration page (every config view shares one hidden flag).
  bool configViewsHidden = false;
  bool agreeChecked = true;
  std::string checkboxImage;
  std::string agreeText;
  std::string licenseText;
  Rect agreeButtonFrame;
  Rect agreeLabelFrame;
  Rect licenseFrame;  // the link text and the transparent button over it
  std::string languageTitle;
  Rgba languageBackground;
  HoverState languageHover;
  std::string installTitle;
  bool installEnabled = true;
  Rgba installBackground;
  HoverState installHover;
  std::string noteText;

  // Progress page.
  bool bannerHidden = true;
  std::string bannerImage;  // resource base name; empty: no image
  bool progressHidden = true;
  bool statusHidden = true;
  std::string statusText;
  Rgba statusColor;
  std::vector<ColorSpan> statusSpans;  // empty: the whole text in statusColor
  Rect statusFrame;
  bool statusWraps = false;  // the text breaks into two lines (statusFrame is as high)
  bool retryHidden = true;
  std::string retryText;
  Rect retryFrame;  // the retry text and the transparent button over it

  // The run the page follows: its stage and progress, the password, the install step's own
  // account and the causes of a failure. The status line and the bar show it.
  run_status::RunStatus run;
  std::string installActionShown;  // run.installAction cut to fit beside the installing text
  bool statusHasAction = false;    // statusText ends with the shown action
  // The cause under a failure text: the whole sentence (the failure text's accessible
  // description), and the line shown: the sentence, its short form where that alone fits, or
  // nothing.
  std::string causeDescription;
  std::string causeLine;
  bool causeHidden = true;
  Rect causeFrame = frames::kCauseLine;

  RunRequest runRequest = RunRequest::Start;
  bool retryStartsRun = false;  // the retry link follows a refused Install Now
};

enum class EffectKind {
  StartSlideTimer,        // (re)start the 4-second banner timer
  StopSlideTimer,
  CallInstall,            // installCallback with an empty text
  CallRetryInstall,       // retryInstallCallback
  CallManualExit,         // manualExitCallback with stage and reason
  CloseAfterCompletion,   // close the window and quit 0.6 seconds from now
  OpenPrivacyAgreement,   // open the privacy-agreement page in the browser
  RequestTerminate,       // ask the application to quit
  ShowLanguageMenu,       // pop up the language menu under the selector
};

struct Effect {
  EffectKind kind;
  DownloaderExitStage stage = DownloaderExitStage::Configuration;
  DownloaderExitReason reason = DownloaderExitReason::BeforeStart;
};

struct Transition {
  WindowState state;
  std::vector<Effect> effects;
  bool accepted = true;  // for close and quit requests: whether they may go ahead
};

constexpr int kSlideCount = 4;
constexpr int kSlideIntervalMs = 4000;
constexpr int kAutomaticCloseDelayMs = 600;
constexpr double kCloseButtonDisabledAlpha = 0.45;

Language languageOf(const WindowState& s);
double closeButtonAlpha(const WindowState& s);
// "installer_banner<n>_<zh|en>" for the current slide and language.
std::string bannerImageName(const WindowState& s);

// The window as created: configuration page, Simplified Chinese, checkbox checked.
WindowState initialState(const TextMeasure& measure);

// Window states 0 to 4 from the shell; any other value changes nothing.
Transition updateState(const WindowState& s, int windowState);
Transition updateProgress(const WindowState& s, int percent);
// `failureCode` is the text of the controller's Failed state: a failure code's wire name, or
// any other text for the generic failure.
Transition onFinished(const WindowState& s, bool succeeded, const std::string& failureCode,
                      const TextMeasure& measure);
// A notice of the install step: the wait for the lock and the package manager's action show in
// the status line while the install runs; other notices, and any outside a run, change nothing.
Transition onInstallNotice(const WindowState& s, const InstallNotice& notice, const TextMeasure& measure);
// The cause of a failure that is about to be reported; kept for onFinished to show.
Transition onInstallReport(const WindowState& s, const InstallReport& report);
// The engine's cause of the failure that follows; the failure text's accessible description
// carries it where the install step gave no cause of its own.
Transition onFailureCause(const WindowState& s, const FailureCause& cause);
// The window's request could not start (the controller was not called): the failure page with
// the refusal and the retry link, which asks again. `detail` is the accessible description.
Transition onRunRefused(const WindowState& s, RunRefusal why, const std::string& detail, const TextMeasure& measure);
// The one mapping of a controller state onto the calls above, for every front end.
Transition onStateChanged(const WindowState& s, DownloaderState state, int value, const std::string& text,
                          const TextMeasure& measure);

Transition onLanguageClicked(const WindowState& s);
// Tags 0 to 2; any other tag changes nothing.
Transition onLanguageSelected(const WindowState& s, std::int64_t languageIndex, const TextMeasure& measure);
Transition onAgreementToggled(const WindowState& s);
enum class HoverTarget { InstallButton, LanguageButton };
Transition onHover(const WindowState& s, HoverTarget target, HoverState hover);
Transition onInstallClicked(const WindowState& s);
Transition onLicenseClicked(const WindowState& s);
Transition onRetryClicked(const WindowState& s);
Transition onSlideTimer(const WindowState& s);
// The window's close button; `accepted` false keeps the window open.
Transition onCloseRequested(const WindowState& s);
// The application's quit request; `accepted` false refuses it.
Transition onQuitRequested(const WindowState& s);
Transition recordManualExitIfNeeded(const WindowState& s);

}  // namespace window_model
