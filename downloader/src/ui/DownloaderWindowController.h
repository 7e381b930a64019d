// DownloaderWindowController: the installer window on screen. It keeps the window's state as a
// window_model::WindowState, feeds every input through the model's transitions, renders the
// new state onto the Qt controls and carries out the effects (timers, callbacks, closing).
//
// By keyboard: Tab goes language selector, agreement checkbox, privacy link, Install Now (on
// the progress page the status line and the retry link), then the title bar's close button
// while closing is allowed; Space presses the focused control, Enter too, and Enter that no
// control takes presses Install Now while it is shown; Escape and Ctrl+Q close the window where
// closing is allowed. The focus starts on Install Now; a ring shows keyboard focus only.
// Every control has an accessible name in the current language. A screen reader follows the
// run: the status line takes the focus when a run starts, so its changes are spoken; on a
// failure the focus moves to the retry link, else anew to the failure text, named with it and
// described with its cause (window_accessibility.h).
//
// Threads: updateState, updateProgress and bringToFrontForAuthorizationPrompt may be called
// from any thread (the first two queue onto the GUI thread, the last one waits for it);
// everything else runs on the GUI thread that created the controller.
#pragma once

#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <functional>
#include <string>

#include "window/WindowModel.h"

class QLabel;
class DownloaderBannerImageView;
class DownloaderFocusRing;
class DownloaderHoverButton;
class DownloaderProgressBar;
class DownloaderRoundedPanel;
class DownloaderWindow;
class QWidget;

class DownloaderWindowController : public QObject {
  Q_OBJECT

 public:
  using InstallCallback = std::function<void(const std::string&)>;
  using RetryInstallCallback = std::function<void()>;
  using ManualExitCallback = std::function<void(DownloaderExitStage, DownloaderExitReason)>;

  // Creates the window and every control (hidden until showCentered).
  DownloaderWindowController();
  ~DownloaderWindowController() override;

  // Shows the window centred on the screen under the pointer.
  void showCentered();

  void setInstallCallback(InstallCallback callback) { installCallback = std::move(callback); }
  void setRetryInstallCallback(RetryInstallCallback callback) { retryInstallCallback = std::move(callback); }
  void setManualExitCallback(ManualExitCallback callback) { manualExitCallback = std::move(callback); }

  // Window states 0 to 4. Any thread: from another thread the change is queued onto the GUI
  // thread, on the GUI thread it applies at once, so changes keep the order they were sent in.
  void updateState(int state);
  void updateProgress(int percent);
  // GUI thread: success, or the failure page for a failure code.
  void onFinished(bool succeeded, const std::string& failureCode);
  // GUI thread: a state of the downloader controller, shown as every front end shows it.
  void onStateChanged(DownloaderState state, int value, const std::string& text);
  // GUI thread: what the install step says while it works, and why it failed (just before
  // the Failed state).
  void onInstallNotice(const InstallNotice& notice);
  void onInstallReport(const InstallReport& report);
  void onFailureCause(const FailureCause& cause);
  // GUI thread: the install or retry callback could not start its run (another run holds the
  // run lock); the failure page says so, and its retry link asks again.
  void onRunRefused(window_model::RunRefusal why, const std::string& detail);
  // Any thread but the GUI thread's own blocked callers: raises the window on the GUI thread
  // and returns once that is done.
  void bringToFrontForAuthorizationPrompt();
  bool isCloseEnabled() const { return state_.closeEnabled; }
  void recordManualExitIfNeeded();
  // The application's quit request: false refuses it (a run is in progress).
  bool shouldTerminate();

  // Opens the privacy-agreement page; QDesktopServices::openUrl unless replaced.
  void setUrlOpener(std::function<void(const QUrl&)> opener) { urlOpener = std::move(opener); }

  const window_model::WindowState& state() const { return state_; }
  window_model::TextMeasure textMeasure() const;

  // The controls, for the application shell and for tests.
  DownloaderWindow* window() const { return window_; }
  DownloaderHoverButton* installButton() const { return installButton_; }
  DownloaderHoverButton* agreeButton() const { return agreeButton_; }
  DownloaderHoverButton* licenseButton() const { return licenseButton_; }
  DownloaderHoverButton* languageButton() const { return languageButton_; }
  DownloaderHoverButton* retryButton() const { return retryButton_; }
  DownloaderRoundedPanel* languageContainer() const { return languageContainer_; }
  QLabel* statusLabel() const { return statusLabel_; }
  QLabel* retryLabel() const { return retryLabel_; }
  QLabel* causeLabel() const { return causeLabel_; }
  QLabel* noteLabel() const { return noteLabel_; }
  QLabel* agreeLabel() const { return agreeLabel_; }
  QLabel* licenseLabel() const { return licenseLabel_; }
  QLabel* languageTitleLabel() const { return languageTitleLabel_; }
  DownloaderBannerImageView* bannerView() const { return bannerView_; }
  DownloaderProgressBar* progressBar() const { return progressBar_; }
  QMenu* languageMenu() const { return languageMenu_; }
  DownloaderFocusRing* focusRing() const { return focusRing_; }
  bool slideTimerActive() const { return slideTimer_.isActive(); }

 public slots:
  void onInstallClicked();
  void onAgreeChanged();
  void onLicenseClicked();
  void onLanguageClicked();
  void onLanguageMenuItem(int tag);
  void onRetryClicked();
  void onSlideTimer();

 private:
  // The controls, made in the order they stack: banner, configuration page, progress page.
  void setupUI();
  void createConfigurationPage(QWidget* content, qreal ratio);
  void createLanguageSelector(QWidget* content, qreal ratio);
  void createAgreement(QWidget* content);
  void createProgressPage(QWidget* content);
  void hideDecorationsFromReaders();
  void connectControls();
  void addConfigView(QWidget* view);
  void apply(const window_model::Transition& transition);
  void render();
  void renderWindowTitle();
  void renderPageVisibility();
  void renderConfigurationPage(qreal ratio);
  void renderBanner(qreal ratio);
  void renderProgressPage();
  void renderStatusLine();
  void runEffect(const window_model::Effect& effect);
  bool windowShouldClose();
  void raiseWindow();
  void showLanguageMenu();
  // Keyboard and screen reader: focus, tab order, the focus ring and the accessible names.
  QList<DownloaderHoverButton*> focusableButtons() const;
  void setUpKeyboard();
  void updateFocusRing();
  void keepFocusOnAShownControl();
  void renderAccessibleNames();
  void focusTheFailure();
  bool configViewHasFocus() const;

  window_model::WindowState state_;
  InstallCallback installCallback;
  RetryInstallCallback retryInstallCallback;
  ManualExitCallback manualExitCallback;
  std::function<void(const QUrl&)> urlOpener;
  QTimer slideTimer_;
  std::string shownBanner_;

  DownloaderWindow* window_ = nullptr;
  QList<QWidget*> configViews_;
  DownloaderBannerImageView* bannerView_ = nullptr;
  QLabel* statusLabel_ = nullptr;
  DownloaderProgressBar* progressBar_ = nullptr;
  DownloaderHoverButton* agreeButton_ = nullptr;
  DownloaderHoverButton* installButton_ = nullptr;
  DownloaderHoverButton* licenseButton_ = nullptr;
  DownloaderHoverButton* retryButton_ = nullptr;
  QLabel* retryLabel_ = nullptr;
  QLabel* causeLabel_ = nullptr;
  DownloaderHoverButton* languageButton_ = nullptr;
  DownloaderRoundedPanel* languageContainer_ = nullptr;
  QLabel* languageIconView_ = nullptr;
  QLabel* languageTitleLabel_ = nullptr;
  QLabel* languageArrowView_ = nullptr;
  QLabel* agreeLabel_ = nullptr;
  QLabel* licenseLabel_ = nullptr;
  QLabel* noteLabel_ = nullptr;
  DownloaderFocusRing* focusRing_ = nullptr;
  QPointer<QMenu> languageMenu_;
};
