// The window model's transitions: the table of window states, the progress rules, the
// failure page with its retry layout, the language switch and the manual-exit bookkeeping.
#include <gtest/gtest.h>

#include "install/run_lock.h"
#include "window/WindowModel.h"

using namespace window_model;
using window_text::utf16Length;

namespace {

// A fixed advance: 0.55 em per UTF-16 unit, so widths are fractional and get rounded up.
double fakeMeasure(const std::string& text, double pointSize) {
  // The length is counted in UTF-16 units and not in bytes, so a Chinese character of the texts
  // here counts as one and not as three. The cast keeps the product fractional.
  return static_cast<double>(utf16Length(text)) * pointSize * 0.55;
}

WindowState fresh() { return initialState(fakeMeasure); }

// The language goes through the model's own transition, so the texts and the agreement row are
// worked out again for it, as they are after a choice in the menu.
WindowState withLanguage(int index) { return onLanguageSelected(fresh(), index, fakeMeasure).state; }

// The language is chosen first because the progress page's run texts no longer follow a change.
// The click's effects are dropped; tests that need them call onInstallClicked themselves.
WindowState progressPage(int language = 0) { return onInstallClicked(withLanguage(language)).state; }

// Tells whether the kind occurs at all, whatever its position or payload. Tests for which the
// order matters index into the effects instead.
bool hasEffect(const Transition& t, EffectKind kind) {
  for (const auto& e : t.effects) {
    if (e.kind == kind) return true;
  }
  return false;
}

}  // namespace

TEST(WindowModelInitial, ConfigurationPageInSimplifiedChinese) {
  const WindowState s = fresh();
  EXPECT_FALSE(s.installingPage);
  EXPECT_TRUE(s.closeEnabled);
  // Before anything has failed the stored reason is UnknownFailure. Closing from this page still
  // reports BeforeStart, so the reason for an exit is not simply read from this field.
  EXPECT_EQ(s.failureReason, DownloaderExitReason::UnknownFailure);
  EXPECT_EQ(s.windowTitle, "Lumora 下载安装");
  EXPECT_EQ(s.languageTitle, "简体中文");
  EXPECT_EQ(s.installTitle, "立即安装");
  EXPECT_TRUE(s.agreeChecked);
  EXPECT_TRUE(s.installEnabled);
  EXPECT_EQ(s.checkboxImage, "check_blue");
  EXPECT_EQ(s.installBackground, colors::kInstallEnabled);
  EXPECT_EQ(s.languageBackground, colors::kLanguageNormal);
  EXPECT_FALSE(s.configViewsHidden);
  EXPECT_TRUE(s.bannerHidden);
  EXPECT_TRUE(s.statusHidden);
  EXPECT_TRUE(s.progressHidden);
  EXPECT_TRUE(s.retryHidden);
  EXPECT_EQ(s.retryFrame, frames::kRetryInitial);
  // The hidden status line already holds the first progress text, so nothing has to be filled in
  // when the page appears.
  EXPECT_EQ(s.statusText, "正在下载，请稍等...  0%");
  EXPECT_EQ(closeButtonAlpha(s), 1.0);
}

TEST(WindowModelLayout, AgreementRowIsCentredAndFollowsTheLanguage) {
  // English under the fixed advance: the label is 212 + 2 points wide, the link 194 + 4, so the
  // 440-point row starts at 100.
  const WindowState s = withLanguage(2);
  // The 16-point box, a gap of 8, the 214-point label, a gap of 4 and the 198-point link make 440,
  // and (640 - 440) / 2 = 100. The label's 24 characters at 16 points measure 211.2, rounded up to
  // 212 before the 2 points are added.
  EXPECT_EQ(s.agreeButtonFrame, (Rect{100, 202, 16, 16}));
  EXPECT_EQ(s.agreeLabelFrame, (Rect{124, 194, 214, 25}));
  EXPECT_EQ(s.licenseFrame, (Rect{342, 194, 198, 25}));
  // The other languages keep the row's shape around their own widths.
  for (int language : {0, 1}) {
    SCOPED_TRACE(language);
    const WindowState other = withLanguage(language);
    EXPECT_NE(other.agreeButtonFrame.x, s.agreeButtonFrame.x);
    // Measured from the box's left edge, 24 is its width of 16 plus the gap of 8. These checks are
    // relative, so they hold whatever width the Chinese texts have.
    EXPECT_EQ(other.agreeLabelFrame.x, other.agreeButtonFrame.x + 24);
    EXPECT_EQ(other.licenseFrame.x, other.agreeLabelFrame.x + other.agreeLabelFrame.width + 4);
  }
  // The row is centred, so the longer English texts push its left edge further left.
  EXPECT_LT(withLanguage(2).agreeButtonFrame.x, withLanguage(0).agreeButtonFrame.x);
}

TEST(WindowModelLanguage, EveryLanguageDependentTextSwitches) {
  struct Row {
    int index;
    const char* title;
    const char* language;
    const char* agree;
    const char* license;
    const char* install;
    const char* note;
  };
  const Row rows[] = {
      {0, "Lumora 下载安装", "简体中文", "我已阅读并同意", "《用户隐私协议》", "立即安装",
       "覆盖安装会退出 Lumora，安装完成将自启动"},
      {1, "Lumora 下載安裝", "繁體中文", "我已閱讀並同意", "《用戶隱私協議》", "立即安裝",
       "覆蓋安裝會退出 Lumora，安裝完成將自啟動"},
      {2, "Lumora Download & Install", "English", "I have read and agree to", "User Privacy Agreement",
       "Install Now", "Overwrite installation will close Lumora. It will start automatically after setup."},
  };
  // Row 2 starts from Simplified Chinese and the others from English. Starting a row in its own
  // language would let a text that never changes pass unnoticed.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.index);
    // From English, so that each row really changes every text.
    const WindowState s = onLanguageSelected(withLanguage(row.index == 2 ? 0 : 2), row.index, fakeMeasure).state;
    EXPECT_EQ(s.languageIndex, row.index);
    EXPECT_EQ(s.windowTitle, row.title);
    EXPECT_EQ(s.languageTitle, row.language);
    EXPECT_EQ(s.agreeText, row.agree);
    EXPECT_EQ(s.licenseText, row.license);
    EXPECT_EQ(s.installTitle, row.install);
    EXPECT_EQ(s.noteText, row.note);
  }
}

TEST(WindowModelLanguage, TheProgressPagesHiddenTextsFollowTheLanguageToo) {
  // Hidden until a run, they are still read by a screen reader that walks the window.
  const struct {
    int language;
    const char* status;
    const char* retry;
  } rows[] = {
      {1, "正在下載，請稍等...  0%", "\u21bb  重試"},
      {2, "Downloading, please wait...  0%", "\u21bb  Retry"},
      {0, "正在下载，请稍等...  0%", "\u21bb  重试"},
  };
  // One state is carried through the rows, so their order matters: from language 0 it goes to 1, 2
  // and back to 0, and each row is a real change.
  WindowState s = fresh();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.language);
    s = onLanguageSelected(s, row.language, fakeMeasure).state;
    EXPECT_TRUE(s.statusHidden);
    EXPECT_EQ(s.statusText, row.status);
    EXPECT_EQ(s.retryText, row.retry);
  }
  // On the progress page the run's own texts stay as the run left them.
  const WindowState failed = onFinished(progressPage(2), false, "DOWNLOAD_FAILED", fakeMeasure).state;
  // The failure was shown in English and stays so after the switch to Simplified Chinese.
  EXPECT_EQ(onLanguageSelected(failed, 0, fakeMeasure).state.statusText, failed.statusText);
}

// The click changes no language by itself: it asks for the menu, and the choice comes back
// separately through onLanguageSelected with the item's tag.
TEST(WindowModelLanguage, MenuShowsAndUnknownTagsAreIgnored) {
  const Transition menu = onLanguageClicked(fresh());
  ASSERT_EQ(menu.effects.size(), 1u);
  EXPECT_EQ(menu.effects[0].kind, EffectKind::ShowLanguageMenu);
  // The valid tags are 0 to 2, so -1 and 3 are the nearest values outside. The state starts at
  // language 1 and not at the default 0, so that a fallback to the default would be caught.
  for (std::int64_t tag : {-1, 3, 99}) {
    const WindowState s = onLanguageSelected(withLanguage(1), tag, fakeMeasure).state;
    EXPECT_EQ(s.languageIndex, 1);
    EXPECT_EQ(s.windowTitle, "Lumora 下載安裝");
  }
}

// Both Chinese variants share the zh images. The status texts, in contrast, differ between them.
TEST(WindowModelLanguage, BannerSetFollowsTheLanguageFamily) {
  EXPECT_EQ(progressPage(0).bannerImage, "installer_banner1_zh");
  EXPECT_EQ(progressPage(1).bannerImage, "installer_banner1_zh");
  EXPECT_EQ(progressPage(2).bannerImage, "installer_banner1_en");
  // On the progress page a language change swaps the banner, but not the status line.
  WindowState s = onSlideTimer(progressPage(0)).state;
  s = onLanguageSelected(s, 2, fakeMeasure).state;
  EXPECT_EQ(s.bannerImage, "installer_banner2_en");
  EXPECT_EQ(s.statusText, "正在下载，请稍等...  0%");
  // On the configuration page no banner is loaded.
  EXPECT_EQ(withLanguage(2).bannerImage, "");
}

// slideIndex counts from 0 while the image names count from 1: index 1 shows banner2. The fourth
// tick wraps from index 3 to 0, which is banner1 again.
TEST(WindowModelSlides, TimerCyclesThroughFourSlides) {
  WindowState s = progressPage(2);
  const char* expected[] = {"installer_banner2_en", "installer_banner3_en", "installer_banner4_en",
                            "installer_banner1_en"};
  for (const char* name : expected) {
    s = onSlideTimer(s).state;
    EXPECT_EQ(s.bannerImage, name);
  }
  EXPECT_EQ(s.slideIndex, 0);
}

TEST(WindowModelButtons, CheckboxDrivesTheInstallButtonAndItsColour) {
  WindowState s = fresh();
  // The first value of HoverState says that the pointer is inside, the second that the button is
  // pressed. Either one is enough for the hovered colour of the install button.
  s = onHover(s, HoverTarget::InstallButton, HoverState{true, false}).state;
  EXPECT_EQ(s.installBackground, colors::kInstallHovered);
  s = onHover(s, HoverTarget::InstallButton, HoverState{false, true}).state;
  EXPECT_EQ(s.installBackground, colors::kInstallHovered);  // pressed, pointer dragged outside
  s = onHover(s, HoverTarget::InstallButton, HoverState{true, false}).state;
  // The pointer is still over the button when the box is cleared. The model keeps that hover while
  // the disabled colour covers it, so checking the box again brings back the hovered colour
  // without a new hover event.
  s = onAgreementToggled(s).state;
  EXPECT_FALSE(s.agreeChecked);
  EXPECT_FALSE(s.installEnabled);
  EXPECT_EQ(s.checkboxImage, "check_gray");
  EXPECT_EQ(s.installBackground, colors::kInstallDisabled);  // hover no longer applies
  s = onAgreementToggled(s).state;
  EXPECT_TRUE(s.installEnabled);
  EXPECT_EQ(s.checkboxImage, "check_blue");
  EXPECT_EQ(s.installBackground, colors::kInstallHovered);
  s = onHover(s, HoverTarget::InstallButton, HoverState{}).state;
  EXPECT_EQ(s.installBackground, colors::kInstallEnabled);
}

// Pressed wins over hovered here and has a colour of its own, also with the pointer outside. The
// install button differs, using one colour for hovered and pressed.
TEST(WindowModelButtons, LanguageSelectorColours) {
  const struct {
    HoverState hover;
    Rgba color;
  } rows[] = {{{false, false}, colors::kLanguageNormal},
              {{true, false}, colors::kLanguageHovered},
              {{true, true}, colors::kLanguagePressed},
              {{false, true}, colors::kLanguagePressed}};
  for (const auto& row : rows) {
    EXPECT_EQ(onHover(fresh(), HoverTarget::LanguageButton, row.hover).state.languageBackground, row.color);
  }
}

TEST(WindowModelButtons, InstallClickNeedsTheAgreement) {
  // The box starts checked, so a single toggle clears it. The click then returns no effects and
  // leaves the page alone, which means that nothing starts even if the event arrives while the
  // button is disabled.
  const Transition refused = onInstallClicked(onAgreementToggled(fresh()).state);
  EXPECT_TRUE(refused.effects.empty());
  EXPECT_FALSE(refused.state.installingPage);
  EXPECT_FALSE(refused.state.configViewsHidden);

  const Transition started = onInstallClicked(fresh());
  const WindowState& s = started.state;
  EXPECT_TRUE(s.installingPage);
  EXPECT_FALSE(s.closeEnabled);
  // The alpha is derived from closeEnabled: 1.0 while closing is possible and 0.45 while it is
  // not.
  EXPECT_EQ(closeButtonAlpha(s), 0.45);
  EXPECT_TRUE(s.configViewsHidden);
  EXPECT_FALSE(s.bannerHidden);
  EXPECT_FALSE(s.statusHidden);
  EXPECT_FALSE(s.progressHidden);
  EXPECT_TRUE(s.retryHidden);
  EXPECT_TRUE(s.slideTimerRunning);
  EXPECT_EQ(s.statusFrame, frames::kStatusFull);
  // The order of the effects is part of the contract. The state already describes the progress
  // page, and the install call comes last.
  ASSERT_EQ(started.effects.size(), 2u);
  EXPECT_EQ(started.effects[0].kind, EffectKind::StartSlideTimer);
  EXPECT_EQ(started.effects[1].kind, EffectKind::CallInstall);  // after the page is shown
}

// The model opens nothing itself. It returns an effect that its caller has to carry out, so the
// link can be tested without a browser.
TEST(WindowModelButtons, LicenseLinkOpensThePrivacyPage) {
  const Transition t = onLicenseClicked(fresh());
  ASSERT_EQ(t.effects.size(), 1u);
  EXPECT_EQ(t.effects[0].kind, EffectKind::OpenPrivacyAgreement);
}

TEST(WindowModelStates, OutOfRangeStatesChangeNothing) {
  // Window states run from 0 to 4, so 5 and -1 are the nearest invalid values. The last one is the
  // smallest 32-bit int, written as a subtraction because 2147483648 does not fit in an int.
  for (int value : {5, -1, 100, -2147483647 - 1}) {
    // The bar is set to 42 first, so that a transition which wrongly reset it to 0 would show.
    const WindowState before = updateProgress(progressPage(), 42).state;
    const Transition t = updateState(before, value);
    EXPECT_TRUE(t.effects.empty());
    EXPECT_EQ(t.state.statusText, before.statusText);
    EXPECT_EQ(t.state.run.progress, before.run.progress);
    EXPECT_EQ(t.state.closeEnabled, before.closeEnabled);
  }
}

// The bar never moves back within these rows, and a state can raise it to a minimum: 80 for
// verifying, 96 once authorized. So 50 becomes 80 and 95 becomes 96, while 85 and 99 stay. A
// progress value is also held between 0 and 100.
TEST(WindowModelStates, ProgressTable) {
  const struct {
    const char* name;
    // The three inputs are applied in this order: the earlier progress values, then the state,
    // then the last progress value.
    std::vector<int> before;  // earlier updateProgress values
    int state;                // -1: none, else updateState
    int progress;             // -1: none, else a final updateProgress
    double bar;
    const char* status;
  } rows[] = {
      {"download 42", {}, -1, 42, 42, "正在下载，请稍等...  42%"},
      {"120 shows 100", {}, -1, 120, 100, "正在下载，请稍等...  100%"},
      {"negative clamps to 0", {}, -1, -5, 0, "正在下载，请稍等...  0%"},
      {"40 after 60 keeps 60", {60}, -1, 40, 60, "正在下载，请稍等...  60%"},
      {"state 0 keeps the bar", {33}, 0, -1, 33, "正在下载，请稍等...  33%"},
      {"verifying at 85 keeps 85", {85}, 1, -1, 85, "正在校验，请稍等...  85%"},
      {"verifying at 50 jumps to 80", {50}, 1, -1, 80, "正在校验，请稍等...  80%"},
      {"authorized at 95 goes to 96", {95}, 3, -1, 96, "正在安装，请稍等...  96%"},
      {"authorized at 99 keeps 99", {99}, 3, -1, 99, "正在安装，请稍等...  99%"},
      {"progress while verifying keeps the verifying text", {85}, 1, 95, 95, "正在校验，请稍等...  95%"},
      {"progress after authorization keeps the installing text", {}, 3, 98, 98, "正在安装，请稍等...  98%"},
      {"state 0 after progress is downloading again", {20}, 0, 30, 30, "正在下载，请稍等...  30%"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WindowState s = progressPage();
    for (int value : row.before) s = updateProgress(s, value).state;
    if (row.state >= 0) s = updateState(s, row.state).state;
    // The test is for -1 exactly and not for a negative value, because the clamping row has to get
    // its -5 through to updateProgress.
    if (row.progress != -1) s = updateProgress(s, row.progress).state;
    EXPECT_EQ(s.run.progress, row.bar);
    EXPECT_EQ(s.statusText, row.status);
    EXPECT_TRUE(s.statusSpans.empty());
    EXPECT_EQ(s.statusColor, colors::kStatusNormal);
  }
}

// The controller's own order of states for a run: every line names the stage it is in, also
// the progress update that ends verification.
TEST(WindowModelStates, EachStageOfARunShowsItsOwnText) {
  // The steps build on each other. DownloadProgress 95 shows the verifying text because Verifying
  // came before it; the same report at the start of a run would say downloading.
  const struct {
    DownloaderState state;
    int value;
    const char* status;
  } steps[] = {
      {DownloaderState::DownloadStarted, 0, "Downloading, please wait...  0%"},
      {DownloaderState::DownloadProgress, 85, "Downloading, please wait...  85%"},
      {DownloaderState::Verifying, 85, "Verifying, please wait...  85%"},
      {DownloaderState::Verifying, 90, "Verifying, please wait...  85%"},  // the value is not shown
      {DownloaderState::DownloadProgress, 95, "Verifying, please wait...  95%"},
      {DownloaderState::Installing, 95, "Installing, please wait...  95%  Enter your password to complete installation"},
      {DownloaderState::Installing, 96, "Installing, please wait...  96%"},
  };
  WindowState s = withLanguage(2);
  for (const auto& step : steps) {
    // The first step arrives on the configuration page, with no install click. DownloadStarted
    // itself brings up the progress page.
    s = onStateChanged(s, step.state, step.value, "", fakeMeasure).state;
    EXPECT_EQ(s.statusText, step.status);
  }
  // A retry starts over from the first progress text, and a progress update there downloads.
  s = onRetryClicked(onFinished(s, false, "USER_CANCEL_INSTALL", fakeMeasure).state).state;
  // The earlier attempt had reached 96 and was installing. Showing 10 with the downloading text
  // proves that the retry cleared both the bar and the stage.
  EXPECT_EQ(updateProgress(s, 10).state.statusText, "Downloading, please wait...  10%");
}

TEST(WindowModelStates, PasswordRequestIsTwoColouredInUtf16Ranges) {
  const struct {
    int language;
    const char* first;
    const char* second;
  } rows[] = {{0, "正在安装，请稍等...  95%", "需校验密码完成安装"},
              {1, "正在安裝，請稍等...  95%", "需驗證密碼以完成安裝"},
              {2, "Installing, please wait...  95%", "Enter your password to complete installation"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.language);
    // Window state 2 is the password prompt and raises the bar from 90 to 95, so the text says 95%
    // although the last reported progress was 90.
    const WindowState s = updateState(updateProgress(progressPage(row.language), 90).state, 2).state;
    EXPECT_EQ(s.run.progress, 95);
    EXPECT_EQ(s.statusText, std::string(row.first) + "  " + row.second);
    const std::size_t firstLength = utf16Length(row.first);
    ASSERT_EQ(s.statusSpans.size(), 2u);
    EXPECT_EQ(s.statusSpans[0], (ColorSpan{0, firstLength, colors::kStatusNormal}));
    // The second span starts after the two separating spaces, which belong to neither span. In
    // Simplified Chinese the first part has 16 units, so the request starts at 18 and its 9 units
    // end at 27, the length of the whole text. Byte offsets would colour the wrong part.
    EXPECT_EQ(s.statusSpans[1], (ColorSpan{firstLength + 2, utf16Length(row.second), colors::kPasswordRequest}));
    EXPECT_EQ(s.statusSpans[1].start + s.statusSpans[1].length, utf16Length(s.statusText));
  }
  // In Chinese, UTF-16 units and bytes differ: "正在安装，请稍等...  95%" is 16 units, 34 bytes.
  EXPECT_EQ(utf16Length("正在安装，请稍等...  95%"), 16u);
}

TEST(WindowModelStates, AfterAuthorizationTheInstallingTextStaysPlain) {
  WindowState s = updateState(progressPage(), 2).state;
  ASSERT_FALSE(s.statusSpans.empty());
  s = updateState(s, 3).state;
  EXPECT_TRUE(s.run.authorizationGranted);
  EXPECT_EQ(s.statusText, "正在安装，请稍等...  96%");
  EXPECT_TRUE(s.statusSpans.empty());
  // State 2 arriving again after state 3 is treated as still authorized: the request does not
  // return, and the bar stays at 96 instead of dropping to 95.
  s = updateState(s, 2).state;
  EXPECT_EQ(s.statusText, "正在安装，请稍等...  96%");
  EXPECT_TRUE(s.statusSpans.empty());
  // A retry starts a new attempt: the password request shows again.
  s = onRetryClicked(onFinished(s, false, "USER_CANCEL_INSTALL", fakeMeasure).state).state;
  EXPECT_FALSE(s.run.authorizationGranted);
  // The grant belongs to one attempt. If the retry kept it, a second password prompt would appear
  // with no request in the window.
  EXPECT_FALSE(updateState(s, 2).state.statusSpans.empty());
}

// State 4 sets the bar to 100 from the 96 of state 3, enables closing and marks the coming close
// as automatic. That mark matters for the exit tests at the end, where such a close is not
// reported as the user's.
TEST(WindowModelStates, CompletionClosesSoonAndEnablesClose) {
  const Transition t = updateState(updateState(progressPage(2), 3).state, 4);
  EXPECT_EQ(t.state.statusText, "Installation completed");
  EXPECT_EQ(t.state.run.progress, 100);
  EXPECT_TRUE(t.state.closeEnabled);
  EXPECT_TRUE(t.state.automaticTermination);
  ASSERT_EQ(t.effects.size(), 1u);
  EXPECT_EQ(t.effects[0].kind, EffectKind::CloseAfterCompletion);
  // A successful onFinished asks for the same close as state 4, so either way of learning about
  // success ends the window.
  EXPECT_TRUE(hasEffect(onFinished(progressPage(), true, "", fakeMeasure), EffectKind::CloseAfterCompletion));
}

TEST(WindowModelStates, ControllerStatesMapOntoWindowStates) {
  WindowState s = fresh();
  s = onStateChanged(s, DownloaderState::DownloadStarted, 0, "", fakeMeasure).state;
  EXPECT_TRUE(s.installingPage);
  s = onStateChanged(s, DownloaderState::DownloadProgress, 70, "", fakeMeasure).state;
  EXPECT_EQ(s.run.progress, 70);
  // The value that comes with Verifying is not used for the bar: from 70 the bar goes to the
  // stage's minimum of 80, not to 85.
  s = onStateChanged(s, DownloaderState::Verifying, 85, "", fakeMeasure).state;
  EXPECT_EQ(s.statusText, "正在校验，请稍等...  80%");
  // The controller has one Installing state for two window states, told apart by the value: 95 is
  // the prompt, window state 2, and 96 means that the password step is over, window state 3.
  s = onStateChanged(s, DownloaderState::Installing, 95, "", fakeMeasure).state;
  EXPECT_FALSE(s.run.authorizationGranted);
  EXPECT_EQ(s.run.progress, 95);
  s = onStateChanged(s, DownloaderState::Installing, 96, "", fakeMeasure).state;
  EXPECT_TRUE(s.run.authorizationGranted);
  EXPECT_EQ(s.run.progress, 96);
  s = onStateChanged(s, DownloaderState::Installing, 100, "", fakeMeasure).state;
  EXPECT_EQ(s.statusText, "正在安装，请稍等...  96%");  // 100 is window state 3 too
  // Transitions return a new state and leave their argument alone, so the failure here and the
  // completion below both start from the same installing state.
  const Transition failed = onStateChanged(s, DownloaderState::Failed, 0, "DOWNLOAD_FAILED", fakeMeasure);
  EXPECT_EQ(failed.state.failureReason, DownloaderExitReason::DownloadFailed);
  EXPECT_TRUE(hasEffect(onStateChanged(s, DownloaderState::Completed, 100, "", fakeMeasure),
                        EffectKind::CloseAfterCompletion));
  EXPECT_FALSE(
      onStateChanged(s, static_cast<DownloaderState>(0), 0, "", fakeMeasure).state.automaticTermination);

  // Both parts count: the state has to be Installing and the value 95. A progress report that
  // happens to carry 95 at the end of verification is not the prompt.
  EXPECT_TRUE(precedesPasswordPrompt(DownloaderState::Installing, 95));
  EXPECT_FALSE(precedesPasswordPrompt(DownloaderState::Installing, 96));
  EXPECT_FALSE(precedesPasswordPrompt(DownloaderState::DownloadProgress, 95));
}

// The text and the reason are looked up separately. A missing way to ask for the password has its
// own message but reports InstallFailed, while two download codes share a message and keep
// distinct reasons. Codes are case-sensitive: the lower-case download_failed counts as unknown,
// just like an empty one.
TEST(WindowModelFailure, MessagesReasonsAndFrames) {
  const struct {
    const char* code;
    DownloaderExitReason reason;
    const char* zhHans;
    const char* en;
  } rows[] = {
      {"DOWNLOAD_URL_FAILED", DownloaderExitReason::DownloadUrlFailed, "下载失败，请检查网络后重试",
       "Download failed. Check your network and try again."},
      {"DOWNLOAD_FAILED", DownloaderExitReason::DownloadFailed, "下载失败，请检查网络后重试",
       "Download failed. Check your network and try again."},
      {"DOWNLOAD_DISK_SPACE_INSUFFICIENT", DownloaderExitReason::DownloadDiskSpaceInsufficient,
       "磁盘空间不足，无法保存安装包，请清理后重试",
       "Not enough disk space to save the installer. Free up space and try again."},
      {"INSTALL_DISK_SPACE_INSUFFICIENT", DownloaderExitReason::InstallDiskSpaceInsufficient,
       "安装目录磁盘空间不足，请清理后重试", "Not enough disk space for installation. Free up space and try again."},
      {"PACKAGE_VERIFICATION_FAILED", DownloaderExitReason::PackageVerificationFailed, "下载安装失败，请重试",
       "Download or installation failed. Please try again."},
      {"INSTALL_FAILED", DownloaderExitReason::InstallFailed, "下载安装失败，请重试",
       "Download or installation failed. Please try again."},
      {"INSTALL_AUTHORIZATION_UNAVAILABLE", DownloaderExitReason::InstallFailed,
       "无法请求密码：请安装 polkit 身份验证代理或 sudo 后重试",
       "Cannot ask for your password. Install a polkit agent or sudo."},
      {"download_failed", DownloaderExitReason::UnknownFailure, "下载安装失败，请重试",
       "Download or installation failed. Please try again."},
      {"", DownloaderExitReason::UnknownFailure, "下载安装失败，请重试",
       "Download or installation failed. Please try again."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    for (int language : {0, 2}) {
      const Transition t = onFinished(updateProgress(progressPage(language), 30).state, false, row.code, fakeMeasure);
      const WindowState& s = t.state;
      EXPECT_EQ(s.statusText, language == 0 ? row.zhHans : row.en);
      EXPECT_EQ(s.failureReason, row.reason);
      // One line, or two from the same bottom edge where one does not hold the text.
      Rect frame = frames::kStatusFailure;
      if (s.statusWraps) frame.height = frames::kStatusTwoLinesHeight;
      EXPECT_EQ(s.statusFrame, frame);
      // The frame needs 4 points more than the measured text. A text that fits by itself but not
      // with those 4 points therefore already wraps.
      EXPECT_EQ(s.statusWraps, fakeMeasure(s.statusText, fonts::kStatus) + 4 > frames::kStatusFailure.width);
      EXPECT_EQ(s.statusColor, colors::kFailure);
      // None of these codes offers the retry link, not even those whose message asks the user to
      // try again. The link appears after USER_CANCEL_INSTALL.
      EXPECT_TRUE(s.retryHidden);
      EXPECT_TRUE(s.closeEnabled);
      // A failure leaves the bar where the run stopped. Going back to 0 is left to the retry.
      EXPECT_EQ(s.run.progress, 30);
      EXPECT_FALSE(s.slideTimerRunning);
      // The page was already showing, so stopping the slides is the sole effect. A failure that
      // arrives earlier has to show the page first and gives two.
      ASSERT_EQ(t.effects.size(), 1u);
      EXPECT_EQ(t.effects[0].kind, EffectKind::StopSlideTimer);
    }
  }
  EXPECT_EQ(onFinished(progressPage(1), false, "USER_CANCEL_INSTALL", fakeMeasure).state.statusText,
            "已取消安裝，如需安裝請重新執行");
}

TEST(WindowModelFailure, FailureBeforeTheProgressPageShowsIt) {
  const Transition t = onFinished(fresh(), false, "DOWNLOAD_URL_FAILED", fakeMeasure);
  EXPECT_TRUE(t.state.installingPage);
  EXPECT_TRUE(t.state.configViewsHidden);
  EXPECT_FALSE(t.state.bannerHidden);
  EXPECT_FALSE(t.state.slideTimerRunning);
  // Showing the page starts the slide timer and the failure then stops it. Carried out in the
  // opposite order, the effects would leave the timer running on a failure page whose state says
  // that it is stopped.
  ASSERT_EQ(t.effects.size(), 2u);
  EXPECT_EQ(t.effects[0].kind, EffectKind::StartSlideTimer);
  EXPECT_EQ(t.effects[1].kind, EffectKind::StopSlideTimer);
}

TEST(WindowModelFailure, RetryLinkSitsBesideTheMessageCentredTogether) {
  // English under the fixed advance: the message is 455 + 4 points wide and the link 62 + 6;
  // with the 8-point gap the 535-point row starts at 52.
  const WindowState s = onFinished(progressPage(2), false, "USER_CANCEL_INSTALL", fakeMeasure).state;
  EXPECT_EQ(s.retryText, "\u21bb  Retry");
  // The message's 459, the gap of 8 and the link's 68 make 535. Centring gives (640 - 535) / 2 =
  // 52.5, which is rounded down to 52, and the link starts at 52 + 459 + 8 = 519.
  EXPECT_EQ(s.statusFrame, (Rect{52, 44, 459, 28}));
  EXPECT_EQ(s.retryFrame, (Rect{519, 44, 68, 28}));
  for (int language : {0, 1, 2}) {
    SCOPED_TRACE(language);
    const WindowState t = onFinished(progressPage(language), false, "USER_CANCEL_INSTALL", fakeMeasure).state;
    // The gap of 8 is checked against the message's own frame, so it holds for each language
    // without listing the widths.
    EXPECT_EQ(t.retryFrame.x, t.statusFrame.x + t.statusFrame.width + 8);
    EXPECT_FALSE(t.retryHidden);
    EXPECT_EQ(t.failureReason, DownloaderExitReason::InstallCancelled);
  }
  EXPECT_EQ(onFinished(progressPage(0), false, "USER_CANCEL_INSTALL", fakeMeasure).state.retryText,
            "\u21bb  重试");
}

TEST(WindowModelFailure, LongMessageGivesWayToTheRetryLink) {
  // A measure under which the message is far wider than the window.
  const TextMeasure wide = [](const std::string& text, double size) {
    // A search with rfind from position 0 tests for a prefix, here the arrow that begins the
    // link's text. The link keeps its usual width, and everything else measures 900 points
    // whatever its size.
    return text.rfind("\u21bb", 0) == 0 ? fakeMeasure(text, size) : 900.0;
  };
  const WindowState s = onFinished(progressPage(2), false, "USER_CANCEL_INSTALL", wide).state;
  // The message takes what the 68-point link and 56 points of margin leave: the row is then
  // 640 - 56 + 8 points wide, 24 points of margin on each side.
  EXPECT_EQ(s.statusFrame, (Rect{24, 44, 516, frames::kStatusTwoLinesHeight}));
  EXPECT_TRUE(s.statusWraps);
  EXPECT_EQ(s.retryFrame, (Rect{548, 44, 68, 28}));
}

TEST(WindowModelFailure, AFailureTextTooWideForOneLineTakesTwoInsteadOfBeingCut) {
  // The real window's widths: what the fixed advance says; a wide font makes the same English
  // text too wide for one line.
  const TextMeasure wideMeasure = [](const std::string& text, double size) { return 2 * fakeMeasure(text, size); };
  // The authorization message appears twice with different measures, so wrapping is shown to
  // follow from the measured width and not from the failure code.
  const struct {
    const char* code;
    TextMeasure measure;
    bool wraps;
  } rows[] = {
      {"DOWNLOAD_FAILED", fakeMeasure, false},
      {"INSTALL_AUTHORIZATION_UNAVAILABLE", fakeMeasure, false},
      {"INSTALL_AUTHORIZATION_UNAVAILABLE", wideMeasure, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    const WindowState s = onFinished(progressPage(2), false, row.code, row.measure).state;
    EXPECT_EQ(s.statusWraps, row.wraps);
    EXPECT_EQ(s.statusFrame.y, frames::kStatusFailure.y) << "the bottom edge stays above the bar";
    EXPECT_EQ(s.statusFrame.height, row.wraps ? frames::kStatusTwoLinesHeight : frames::kStatusFailure.height);
    // The next run starts on one line again.
    EXPECT_FALSE(onRetryClicked(s).state.statusWraps);
  }
}

TEST(WindowModelRefusal, AnotherRunHoldingTheLockShowsItsTextAndTheRetryAsksAgain) {
  // Install Now refused: the link starts the run again. Retry refused: the link retries the
  // install again. Nothing ran, so closing reports where the user was before asking.
  const struct {
    const char* what;
    // The refusal comes after the click, so each state is already on the progress page with
    // closing disabled. The refusal has to undo both the disabled close button and the running
    // slides.
    WindowState before;
    EffectKind retryEffect;
    DownloaderExitReason reason;
  } rows[] = {
      {"install now", progressPage(2), EffectKind::CallInstall, DownloaderExitReason::BeforeStart},
      {"retry", onRetryClicked(onFinished(progressPage(2), false, "USER_CANCEL_INSTALL", fakeMeasure).state).state,
       EffectKind::CallRetryInstall, DownloaderExitReason::InstallCancelled},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The detail passed in goes to causeDescription, while the cause line itself stays hidden. The
    // visible text depends on the kind of refusal and the language.
    const Transition t = onRunRefused(row.before, RunRefusal::AnotherRun, "held by lumora-install", fakeMeasure);
    const WindowState& s = t.state;
    EXPECT_EQ(s.statusText, "Another Lumora installation is running.");
    EXPECT_EQ(s.statusColor, colors::kFailure);
    EXPECT_EQ(s.causeDescription, "held by lumora-install");
    EXPECT_TRUE(s.causeHidden);
    EXPECT_FALSE(s.retryHidden);
    EXPECT_TRUE(s.closeEnabled);
    EXPECT_FALSE(s.slideTimerRunning);
    EXPECT_TRUE(hasEffect(t, EffectKind::StopSlideTimer));
    // The refusal starts no new attempt by itself. That waits for the link, or the window would
    // keep asking for as long as the other run holds the lock.
    EXPECT_FALSE(hasEffect(t, EffectKind::CallInstall) || hasEffect(t, EffectKind::CallRetryInstall));
    // The retry click had already reset the reason to UnknownFailure, yet the refused retry
    // reports InstallCancelled again. The model therefore has to remember the reason from before
    // the click, and a refused first click gives BeforeStart.
    EXPECT_EQ(s.failureReason, row.reason);

    const Transition again = onRetryClicked(s);
    // The link repeats the call that was refused. After a refused Install Now no install has been
    // attempted, so CallInstall is asked for again and not CallRetryInstall.
    EXPECT_TRUE(hasEffect(again, row.retryEffect));
    EXPECT_FALSE(again.state.closeEnabled);
    EXPECT_EQ(again.state.statusText, "Downloading, please wait...  0%");
    // A real failure of the run that then starts offers the install retry, as always.
    const WindowState failed = onFinished(again.state, false, "USER_CANCEL_INSTALL", fakeMeasure).state;
    // The choice made for the refusal must not outlive it. In the first row the link asked for
    // CallInstall, but once a run has started and been cancelled it asks for CallRetryInstall.
    EXPECT_TRUE(hasEffect(onRetryClicked(failed), EffectKind::CallRetryInstall));
  }
  // In every language, and the same words as lumora-install's in English.
  EXPECT_STREQ(window_text::kAnotherRunRunning.en, run_lock::kBusyMessage);
  EXPECT_EQ(onRunRefused(progressPage(0), RunRefusal::AnotherRun, "", fakeMeasure).state.statusText,
            "另一个 Lumora 安装正在进行，请等它结束后重试");
  EXPECT_EQ(onRunRefused(progressPage(1), RunRefusal::AnotherRun, "", fakeMeasure).state.statusText,
            "另一個 Lumora 安裝正在進行，請等它結束後重試");
  // No private folder for the lock: the generic failure, the reason in the description.
  const WindowState noFolder = onRunRefused(progressPage(2), RunRefusal::NoRunFolder, "no folder", fakeMeasure).state;
  EXPECT_EQ(noFolder.statusText, "Download or installation failed. Please try again.");
  EXPECT_EQ(noFolder.causeDescription, "no folder");
}

TEST(WindowModelFailure, RetryRestartsTheProgressPage) {
  // This builds a state with much to clear: the bar at 95, a two-coloured password request, and
  // then the failure's colour, frame and visible link.
  WindowState s = updateState(updateProgress(progressPage(), 85).state, 2).state;
  s = onFinished(s, false, "USER_CANCEL_INSTALL", fakeMeasure).state;
  const Transition t = onRetryClicked(s);
  EXPECT_EQ(t.state.run.progress, 0);
  EXPECT_EQ(t.state.statusText, "正在下载，请稍等...  0%");
  EXPECT_EQ(t.state.statusColor, colors::kStatusNormal);
  EXPECT_EQ(t.state.statusFrame, frames::kStatusFull);
  EXPECT_TRUE(t.state.retryHidden);
  EXPECT_FALSE(t.state.closeEnabled);
  // The InstallCancelled of the last attempt is gone. Kept, it would be a stale reason for a new
  // attempt that has not failed yet.
  EXPECT_EQ(t.state.failureReason, DownloaderExitReason::UnknownFailure);
  EXPECT_EQ(t.state.slideIndex, 0);
  // The failure had stopped the slides, so the timer is started again before the install is
  // retried.
  ASSERT_EQ(t.effects.size(), 2u);
  EXPECT_EQ(t.effects[0].kind, EffectKind::StartSlideTimer);
  EXPECT_EQ(t.effects[1].kind, EffectKind::CallRetryInstall);
}

TEST(WindowModelExit, ManualExitStageAndReasonOnEachPage) {
  const struct {
    const char* name;
    WindowState state;
    DownloaderExitStage stage;
    DownloaderExitReason reason;
  } rows[] = {
      {"configuration, box checked", fresh(), DownloaderExitStage::Configuration, DownloaderExitReason::BeforeStart},
      {"configuration, box unchecked", onAgreementToggled(fresh()).state, DownloaderExitStage::Configuration,
       DownloaderExitReason::PrivacyAgreementNotAccepted},
      {"after a download failure", onFinished(progressPage(), false, "DOWNLOAD_FAILED", fakeMeasure).state,
       DownloaderExitStage::Failure, DownloaderExitReason::DownloadFailed},
      {"after a cancelled prompt", onFinished(progressPage(), false, "USER_CANCEL_INSTALL", fakeMeasure).state,
       DownloaderExitStage::Failure, DownloaderExitReason::InstallCancelled},
      {"after an unknown failure", onFinished(progressPage(), false, "???", fakeMeasure).state,
       DownloaderExitStage::Failure, DownloaderExitReason::UnknownFailure},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (bool quit : {false, true}) {
      const Transition t = quit ? onQuitRequested(row.state) : onCloseRequested(row.state);
      EXPECT_TRUE(t.accepted);
      // The number of effects differs between the two ways out, so at least one is required. The
      // report has to come first, ahead of a request to terminate.
      ASSERT_GE(t.effects.size(), 1u);
      EXPECT_EQ(t.effects[0].kind, EffectKind::CallManualExit);
      EXPECT_EQ(t.effects[0].stage, row.stage);
      EXPECT_EQ(t.effects[0].reason, row.reason);
      // Closing the window has to ask for the application to end. A quit is already ending it, so
      // asking again from there would be redundant.
      EXPECT_EQ(hasEffect(t, EffectKind::RequestTerminate), !quit);
      // A second attempt never reports again.
      const Transition again = onCloseRequested(t.state);
      // The state returned by the first attempt remembers that the exit was recorded, so the
      // caller has to keep that state. Closing is still accepted; just the report is left out.
      EXPECT_TRUE(again.accepted);
      EXPECT_FALSE(hasEffect(again, EffectKind::CallManualExit));
    }
  }
}

TEST(WindowModelExit, CloseAndQuitAreRefusedWhileRunning) {
  // Three ways of being in a run: just started, waiting at the password prompt, and started again
  // by a retry after a failure that had enabled closing.
  for (const WindowState& running :
       {progressPage(), updateState(progressPage(), 2).state, onRetryClicked(onFinished(progressPage(), false,
                                                                                        "USER_CANCEL_INSTALL",
                                                                                        fakeMeasure)
                                                                                 .state)
                                                                  .state}) {
    // recordManualExitIfNeeded is held to the same rule when called directly. If it marked the
    // exit as recorded during a run, the real exit later would go unreported.
    for (const Transition& t : {onCloseRequested(running), onQuitRequested(running), recordManualExitIfNeeded(running)}) {
      EXPECT_TRUE(t.effects.empty());
      EXPECT_FALSE(t.state.manualExitRecorded);
    }
    // A refusal is told by accepted, not by an effect, so the caller has to check that flag before
    // letting the window or the application close.
    EXPECT_FALSE(onCloseRequested(running).accepted);
    EXPECT_FALSE(onQuitRequested(running).accepted);
  }
}

TEST(WindowModelExit, NothingIsReportedDuringTheAutomaticClose) {
  // State 4 sets automaticTermination. Closing by hand before the automatic close arrives is
  // accepted but not reported, since the installation had already succeeded.
  const WindowState done = updateState(progressPage(), 4).state;
  const Transition close = onCloseRequested(done);
  EXPECT_TRUE(close.accepted);
  EXPECT_FALSE(hasEffect(close, EffectKind::CallManualExit));
  EXPECT_FALSE(hasEffect(onQuitRequested(done), EffectKind::CallManualExit));
  // The exit is not merely left unreported; it is not marked as recorded either.
  EXPECT_FALSE(close.state.manualExitRecorded);
}
