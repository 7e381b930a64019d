#include "ui/DownloaderWindowController.h"

#include <QApplication>
#include <QCursor>
#include <QDesktopServices>
#include <QFontMetricsF>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QThread>
#include <algorithm>
#include <cmath>

#include "build_settings.h"
#include "ui/DownloaderHoverButton.h"
#include "ui/window_accessibility.h"
#include "ui/window_images.h"
#include "ui/window_views.h"

using namespace window_model;

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

QColor toQColor(const Rgba& c) { return QColor::fromRgbF(float(c.r), float(c.g), float(c.b), float(c.a)); }

// Frames are kept with the origin at the bottom left; Qt counts from the top left.
QRect toQt(const Rect& r, double parentHeight = kWindowHeight) {
  return QRect(qRound(r.x), qRound(parentHeight - r.y - r.height), qRound(r.width), qRound(r.height));
}

// The system font at a size in points, which are the window's pixels.
QFont systemFont(double size, QFont::Weight weight = QFont::Normal) {
  QFont font = QApplication::font();
  font.setPixelSize(qRound(size));
  font.setWeight(weight);
  return font;
}

// The install title is meant to be light, but the light faces of the usual Linux sans fonts are
// hairlines that vanish on blue; the regular face keeps it readable.
constexpr QFont::Weight kInstallTitleWeight = QFont::Normal;

void setTextColor(QWidget* widget, const QColor& color) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, color);
  widget->setPalette(palette);
}

// Read-only single-line label; its text sits at the top of the frame and is clipped.
QLabel* labelWithFrame(QWidget* parent, const QRect& frame, const QString& text, double size, const Rgba& color,
                       Qt::Alignment alignment) {
  auto* label = new QLabel(text, parent);
  label->setGeometry(frame);
  label->setFont(systemFont(size));
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(alignment | Qt::AlignTop);
  label->setWordWrap(false);
  setTextColor(label, toQColor(color));
  return label;
}

QLabel* imageView(QWidget* parent, const QRect& frame, const QPixmap& image) {
  auto* view = new QLabel(parent);
  view->setGeometry(frame);
  view->setAlignment(Qt::AlignCenter);
  view->setPixmap(image);
  return view;
}

// The status text with its coloured parts; ranges count UTF-16 units, as QString does.
QString statusHtml(const WindowState& s) {
  const QString text = q(s.statusText);
  auto piece = [&text](qsizetype from, qsizetype length) {
    return text.mid(from, length).toHtmlEscaped().replace(QLatin1Char(' '), QStringLiteral("&nbsp;"));
  };
  QString html;
  qsizetype position = 0;
  for (const ColorSpan& span : s.statusSpans) {
    const auto start = static_cast<qsizetype>(span.start);
    if (start > position) html += piece(position, start - position);
    html += QStringLiteral("<span style=\"color:%1\">%2</span>")
                .arg(toQColor(span.color).name(), piece(start, static_cast<qsizetype>(span.length)));
    position = start + static_cast<qsizetype>(span.length);
  }
  if (position < text.size()) html += piece(position, text.size() - position);
  return html;
}

}  // namespace

DownloaderWindowController::DownloaderWindowController()
    : urlOpener([](const QUrl& url) { QDesktopServices::openUrl(url); }) {
  window_accessibility::install();
  window_ = new DownloaderWindow();
  window_->setAttribute(Qt::WA_QuitOnClose, true);
  QPalette palette = window_->palette();
  palette.setColor(QPalette::Window, toQColor(colors::kWindowBackground));
  window_->setPalette(palette);
  window_->shouldClose = [this] { return windowShouldClose(); };
  state_ = initialState(textMeasure());
  slideTimer_.setInterval(kSlideIntervalMs);
  connect(&slideTimer_, &QTimer::timeout, this, &DownloaderWindowController::onSlideTimer);
  setupUI();
  render();
}

DownloaderWindowController::~DownloaderWindowController() {
  // Focus moves between the controls while they are destroyed; the ring must not follow.
  for (DownloaderHoverButton* button : focusableButtons()) disconnect(button, nullptr, this, nullptr);
  delete window_;
}

TextMeasure DownloaderWindowController::textMeasure() const {
  return [](const std::string& text, double size) {
    return QFontMetricsF(systemFont(size)).horizontalAdvance(q(text));
  };
}

void DownloaderWindowController::addConfigView(QWidget* view) { configViews_.append(view); }

void DownloaderWindowController::setupUI() {
  QWidget* content = window_->content();
  const qreal ratio = window_->devicePixelRatioF();
  // Sibling controls stack, and a screen reader lists them, in the order they are made.
  bannerView_ = new DownloaderBannerImageView(content);
  bannerView_->setGeometry(toQt(frames::kBanner));
  window_accessibility::setDecorative(bannerView_);
  createConfigurationPage(content, ratio);
  createProgressPage(content);
  hideDecorationsFromReaders();
  setUpKeyboard();
  connectControls();
}

void DownloaderWindowController::createConfigurationPage(QWidget* content, qreal ratio) {
  QLabel* logo = imageView(content, toQt(frames::kLogo),
                           window_images::retinaPngImage(QStringLiteral("installer_logo2"), QSize(100, 102), ratio));
  window_accessibility::setDecorative(logo);
  addConfigView(logo);
  createLanguageSelector(content, ratio);
  createAgreement(content);

  installButton_ = new DownloaderHoverButton(content);
  installButton_->setGeometry(toQt(frames::kInstallButton));
  addConfigView(installButton_);

  noteLabel_ = labelWithFrame(content, toQt(frames::kNoteLine), QString(), fonts::kNote, colors::kNoteText,
                              Qt::AlignHCenter);
  addConfigView(noteLabel_);
}

void DownloaderWindowController::createLanguageSelector(QWidget* content, qreal ratio) {
  languageContainer_ = new DownloaderRoundedPanel(content);
  languageContainer_->setGeometry(toQt(frames::kLanguageContainer));
  const double containerHeight = frames::kLanguageContainer.height;
  languageIconView_ =
      imageView(languageContainer_, toQt(frames::kLanguageIcon, containerHeight),
                window_images::retinaPngImage(QStringLiteral("translate"), QSize(20, 20), ratio));
  languageTitleLabel_ = labelWithFrame(languageContainer_, toQt(frames::kLanguageTitle, containerHeight), QString(),
                                       fonts::kLanguageTitle, colors::kDarkText, Qt::AlignLeft);
  languageArrowView_ = imageView(languageContainer_, toQt(frames::kLanguageArrow, containerHeight),
                                 window_images::pngImage(QStringLiteral("arrow")));
  // Over the icon, title and arrow: the whole panel takes the click.
  languageButton_ = new DownloaderHoverButton(languageContainer_);
  languageButton_->setGeometry(0, 0, int(frames::kLanguageContainer.width), int(containerHeight));
  addConfigView(languageContainer_);
}

void DownloaderWindowController::createAgreement(QWidget* content) {
  agreeButton_ = new DownloaderHoverButton(content);
  agreeButton_->setCheckable(true);
  agreeButton_->setChecked(true);
  addConfigView(agreeButton_);
  agreeLabel_ = labelWithFrame(content, QRect(), QString(), fonts::kAgreement, colors::kGreyText, Qt::AlignLeft);
  addConfigView(agreeLabel_);
  licenseLabel_ = labelWithFrame(content, QRect(), QString(), fonts::kAgreement, colors::kLicenseLink, Qt::AlignLeft);
  addConfigView(licenseLabel_);
  licenseButton_ = new DownloaderHoverButton(content);
  addConfigView(licenseButton_);
}

void DownloaderWindowController::createProgressPage(QWidget* content) {
  statusLabel_ = labelWithFrame(content, toQt(frames::kStatusFull), QString(), fonts::kStatus, colors::kGreyText,
                                Qt::AlignHCenter);
  progressBar_ = new DownloaderProgressBar(content);
  progressBar_->setGeometry(toQt(frames::kProgressBar));
  retryLabel_ = labelWithFrame(content, toQt(frames::kRetryInitial), QString(), fonts::kRetry, colors::kRetryLink,
                               Qt::AlignHCenter);
  retryButton_ = new DownloaderHoverButton(content);
  causeLabel_ = labelWithFrame(content, toQt(frames::kCauseLine), QString(), fonts::kCause, colors::kGreyText,
                               Qt::AlignHCenter);
  causeLabel_->hide();
}

void DownloaderWindowController::hideDecorationsFromReaders() {
  // Their controls carry the names; a reader would otherwise come upon each one twice.
  for (QWidget* decoration : {static_cast<QWidget*>(languageIconView_), static_cast<QWidget*>(languageTitleLabel_),
                              static_cast<QWidget*>(languageArrowView_), static_cast<QWidget*>(agreeLabel_),
                              static_cast<QWidget*>(licenseLabel_), static_cast<QWidget*>(retryLabel_),
                              // heard in full as the failure text's description
                              static_cast<QWidget*>(causeLabel_)}) {
    window_accessibility::setDecorative(decoration);
  }
}

void DownloaderWindowController::connectControls() {
  connect(languageButton_, &QAbstractButton::clicked, this, &DownloaderWindowController::onLanguageClicked);
  connect(agreeButton_, &QAbstractButton::clicked, this, &DownloaderWindowController::onAgreeChanged);
  connect(licenseButton_, &QAbstractButton::clicked, this, &DownloaderWindowController::onLicenseClicked);
  connect(installButton_, &QAbstractButton::clicked, this, &DownloaderWindowController::onInstallClicked);
  connect(retryButton_, &QAbstractButton::clicked, this, &DownloaderWindowController::onRetryClicked);
  // The hover blocks hold the controller weakly: a late event after teardown does nothing.
  QPointer<DownloaderWindowController> self(this);
  installButton_->hoverStateChanged = [self] {
    if (!self) return;
    self->apply(onHover(self->state_, HoverTarget::InstallButton,
                        HoverState{self->installButton_->pointerHovered(), self->installButton_->pointerPressed()}));
  };
  languageButton_->hoverStateChanged = [self] {
    if (!self) return;
    self->apply(onHover(self->state_, HoverTarget::LanguageButton,
                        HoverState{self->languageButton_->pointerHovered(), self->languageButton_->pointerPressed()}));
  };
}

QList<DownloaderHoverButton*> DownloaderWindowController::focusableButtons() const {
  return {languageButton_, agreeButton_, licenseButton_, installButton_, retryButton_};
}

void DownloaderWindowController::setUpKeyboard() {
  languageButton_->setAccessibleRole(QAccessible::ButtonMenu);
  languageButton_->setFocusRingRadius(10);
  agreeButton_->setAccessibleRole(QAccessible::CheckBox);
  licenseButton_->setAccessibleRole(QAccessible::Link);
  installButton_->setFocusRingRadius(8);
  installButton_->setDefaultButton(true);
  window_->setDefaultButton(installButton_);

  focusRing_ = new DownloaderFocusRing(window_->content());
  window_accessibility::setDecorative(focusRing_);
  for (DownloaderHoverButton* button : focusableButtons()) {
    button->setFocusPolicy(Qt::StrongFocus);
    connect(button, &DownloaderHoverButton::focusRingChanged, this, &DownloaderWindowController::updateFocusRing);
  }
  QWidget::setTabOrder(languageButton_, agreeButton_);
  QWidget::setTabOrder(agreeButton_, licenseButton_);
  QWidget::setTabOrder(licenseButton_, installButton_);
  QWidget::setTabOrder(installButton_, statusLabel_);
  QWidget::setTabOrder(statusLabel_, retryButton_);
  QWidget::setTabOrder(retryButton_, window_->closeButton());
  // Enter presses Install Now anyway; the focus starts there so that a screen reader names it.
  installButton_->setFocus(Qt::OtherFocusReason);
}

void DownloaderWindowController::updateFocusRing() {
  DownloaderHoverButton* shown = nullptr;
  for (DownloaderHoverButton* button : focusableButtons()) {
    if (button->isVisible() && button->focusRingVisible()) shown = button;
  }
  focusRing_->follow(shown);
}

void DownloaderWindowController::keepFocusOnAShownControl() {
  // A control the page hides keeps Qt's focus and would still take keys, so it gives it up.
  // The retry link, appearing with nothing else to hold the focus, takes it so that a screen
  // reader names it at once. "Shown" is on the page, whether or not the window is on screen.
  QWidget* focused = window_->focusWidget();
  const bool focusLost = !focused || !focused->isVisibleTo(window_);
  if (focusLost && retryButton_->isVisibleTo(window_)) {
    retryButton_->setFocus(Qt::OtherFocusReason);
  } else if (focused && !focused->isVisibleTo(window_)) {
    focused->clearFocus();
  }
}

void DownloaderWindowController::renderAccessibleNames() {
  const WindowState& s = state_;
  const window_accessibility::Names names = window_accessibility::names(s);
  window_accessibility::setName(languageButton_, names.languageSelector);
  window_accessibility::setName(agreeButton_, names.agreement);
  window_accessibility::setName(licenseButton_, names.privacyLink);
  window_accessibility::setName(retryButton_, names.retry);
  // Heard with the retry link when it takes the focus: what went wrong.
  window_accessibility::setDescription(retryButton_, s.retryHidden ? QString() : q(s.statusText));
  window_accessibility::setName(progressBar_, names.progress);
  window_accessibility::setDescription(progressBar_, QStringLiteral("%1%").arg(int(s.run.progress)));
  window_accessibility::setName(window_->minimizeButton(), names.minimize);
  window_accessibility::setName(window_->closeButton(), names.close);
  // The plain text, also when the label shows it in two colours.
  window_accessibility::setName(statusLabel_, q(s.statusText));
  // The whole cause, also where the line under it is short or missing.
  window_accessibility::setDescription(statusLabel_, q(s.causeDescription));
}

void DownloaderWindowController::render() {
  const qreal ratio = window_->devicePixelRatioF();
  renderWindowTitle();
  renderPageVisibility();
  renderConfigurationPage(ratio);
  renderBanner(ratio);
  renderProgressPage();
  renderAccessibleNames();
  keepFocusOnAShownControl();
  updateFocusRing();
}

void DownloaderWindowController::renderWindowTitle() {
  const WindowState& s = state_;
  if (window_->windowTitle() != q(s.windowTitle)) {
    window_->setWindowTitle(q(s.windowTitle));
    // The window is named by its title, and Qt does not tell of a new title.
    window_accessibility::announceNameChange(window_);
  }
}

void DownloaderWindowController::renderPageVisibility() {
  const WindowState& s = state_;
  // Before the configuration views hide: the focus leaving a hidden control goes to the next
  // one that can take it, which must already be the progress page's, never the close button
  // that the run is about to disable.
  window_->setCloseButtonEnabled(s.closeEnabled, closeButtonAlpha(s));
  statusLabel_->setVisible(!s.statusHidden);
  // Focusable while shown, so that a screen reader can follow the run there and read the
  // failure; Tab reaches it on the progress page.
  statusLabel_->setFocusPolicy(s.statusHidden ? Qt::NoFocus : Qt::StrongFocus);
  if (s.configViewsHidden && !s.statusHidden && configViewHasFocus()) {
    // Straight to the status, rather than through every control that hides after this one.
    statusLabel_->setFocus(Qt::OtherFocusReason);
  }
  for (QWidget* view : configViews_) view->setVisible(!s.configViewsHidden);
}

void DownloaderWindowController::renderConfigurationPage(qreal ratio) {
  const WindowState& s = state_;
  languageTitleLabel_->setText(q(s.languageTitle));
  languageContainer_->setStyle(10, toQColor(colors::kLanguageBorder), toQColor(s.languageBackground));

  agreeButton_->setChecked(s.agreeChecked);
  agreeButton_->setGeometry(toQt(s.agreeButtonFrame));
  agreeButton_->setImage(window_images::retinaPngImage(q(s.checkboxImage), QSize(16, 16), ratio));
  agreeLabel_->setText(q(s.agreeText));
  agreeLabel_->setGeometry(toQt(s.agreeLabelFrame));
  licenseLabel_->setText(q(s.licenseText));
  licenseLabel_->setGeometry(toQt(s.licenseFrame));
  licenseButton_->setGeometry(toQt(s.licenseFrame));
  installButton_->setEnabled(s.installEnabled);
  installButton_->setFill(toQColor(s.installBackground), 8);
  installButton_->setTitle(q(s.installTitle), systemFont(fonts::kInstallTitle, kInstallTitleWeight),
                           toQColor(colors::kInstallTitle));
  noteLabel_->setText(q(s.noteText));
}

void DownloaderWindowController::renderBanner(qreal ratio) {
  const WindowState& s = state_;
  bannerView_->setVisible(!s.bannerHidden);
  // Decoded only when the picture changes, not on each progress step.
  if (s.bannerImage != shownBanner_) {
    shownBanner_ = s.bannerImage;
    const QPixmap banner = s.bannerImage.empty()
                               ? QPixmap()
                               : window_images::retinaPngImage(q(s.bannerImage), QSize(640, 420), ratio);
    if (!banner.isNull()) bannerView_->setGeometry(toQt(frames::kBanner));
    bannerView_->setImage(banner);
  }
}

void DownloaderWindowController::renderProgressPage() {
  const WindowState& s = state_;
  renderStatusLine();
  progressBar_->setValue(s.run.progress);
  progressBar_->setVisible(!s.progressHidden);
  retryLabel_->setText(q(s.retryText));
  retryLabel_->setGeometry(toQt(s.retryFrame));
  retryButton_->setGeometry(toQt(s.retryFrame));
  retryLabel_->setVisible(!s.retryHidden);
  retryButton_->setVisible(!s.retryHidden);
  retryButton_->raise();
  causeLabel_->setText(q(s.causeLine));
  causeLabel_->setGeometry(toQt(s.causeFrame));
  causeLabel_->setVisible(!s.causeHidden);
}

void DownloaderWindowController::renderStatusLine() {
  const WindowState& s = state_;
  statusLabel_->setGeometry(toQt(s.statusFrame));
  setTextColor(statusLabel_, toQColor(s.statusColor));
  if (s.statusSpans.empty()) {
    statusLabel_->setTextFormat(Qt::PlainText);
    // Two lines break between words, never inside a name such as lumora-install.
    statusLabel_->setText(s.statusWraps ? q(s.statusText).replace(QLatin1Char('-'), QChar(0x2011)) : q(s.statusText));
  } else {
    statusLabel_->setTextFormat(Qt::RichText);
    statusLabel_->setText(statusHtml(s));
  }
  statusLabel_->setWordWrap(s.statusWraps);
}

void DownloaderWindowController::apply(const Transition& transition) {
  const bool wasRunning = state_.installingPage && !state_.closeEnabled;
  state_ = transition.state;
  render();
  const bool running = state_.installingPage && !state_.closeEnabled;
  if (!wasRunning && running) {
    // The status line is what changes now; focused, its changes are spoken.
    statusLabel_->setFocus(Qt::OtherFocusReason);
  } else if (wasRunning && !running && !state_.automaticTermination) {
    focusTheFailure();
  }
  for (const Effect& effect : transition.effects) runEffect(effect);
}

bool DownloaderWindowController::configViewHasFocus() const {
  const QWidget* focused = window_->focusWidget();
  if (!focused) return false;
  return std::any_of(configViews_.begin(), configViews_.end(),
                     [focused](const QWidget* view) { return view == focused || view->isAncestorOf(focused); });
}

void DownloaderWindowController::focusTheFailure() {
  // The retry link's description is the failure text. Without it the failure text itself takes
  // the focus, anew when it had it already: the new focus makes a reader speak the failure,
  // as the alert that the Linux bridge drops would have.
  QWidget* target = retryButton_->isVisibleTo(window_) ? static_cast<QWidget*>(retryButton_) : statusLabel_;
  if (!target->hasFocus()) {
    target->setFocus(Qt::OtherFocusReason);
    return;
  }
  QAccessibleEvent focus(target, QAccessible::Focus);
  QAccessible::updateAccessibility(&focus);
}

void DownloaderWindowController::runEffect(const Effect& effect) {
  switch (effect.kind) {
    case EffectKind::StartSlideTimer:
      slideTimer_.start();
      break;
    case EffectKind::StopSlideTimer:
      slideTimer_.stop();
      break;
    case EffectKind::CallInstall:
      if (installCallback) installCallback(std::string());
      break;
    case EffectKind::CallRetryInstall:
      if (retryInstallCallback) retryInstallCallback();
      break;
    case EffectKind::CallManualExit:
      if (manualExitCallback) manualExitCallback(effect.stage, effect.reason);
      break;
    case EffectKind::CloseAfterCompletion:
      QTimer::singleShot(kAutomaticCloseDelayMs, window_, [window = window_] { window->close(); });
      break;
    case EffectKind::OpenPrivacyAgreement: {
      // Looked up at the click; settings are unscrambled once, on first use, and kept.
      const QUrl url(q(build_settings::get(build_settings::Setting::PrivacyUrl)));
      if (urlOpener) urlOpener(url);
      break;
    }
    case EffectKind::RequestTerminate:
      // Queued: the quit request must not run inside the close that asked for it.
      QTimer::singleShot(0, qApp, [] { QCoreApplication::quit(); });
      break;
    case EffectKind::ShowLanguageMenu:
      showLanguageMenu();
      break;
  }
}

void DownloaderWindowController::showCentered() {
  window_->show();
  window_->raise();
  window_->activateWindow();
  auto centre = [window = QPointer<DownloaderWindow>(window_)] {
    if (!window) return;
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen && !QGuiApplication::screens().isEmpty()) screen = QGuiApplication::screens().first();
    if (!screen) return;  // the window system places the window itself
    const QRect v = screen->availableGeometry();
    const QRect w = window->frameGeometry();
    window->move(int(std::floor(v.x() + v.width() * 0.5 - w.width() * 0.5)),
                 int(std::floor(v.y() + v.height() * 0.5 - w.height() * 0.5)));
  };
  centre();
  // Once more on the next turn of the event loop, when the window system knows the frame.
  QTimer::singleShot(0, window_, centre);
}

void DownloaderWindowController::updateState(int windowState) {
  if (QThread::currentThread() == thread()) {
    apply(window_model::updateState(state_, windowState));
    return;
  }
  QMetaObject::invokeMethod(
      this, [this, windowState] { apply(window_model::updateState(state_, windowState)); }, Qt::QueuedConnection);
}

void DownloaderWindowController::updateProgress(int percent) {
  if (QThread::currentThread() == thread()) {
    apply(window_model::updateProgress(state_, percent));
    return;
  }
  QMetaObject::invokeMethod(
      this, [this, percent] { apply(window_model::updateProgress(state_, percent)); }, Qt::QueuedConnection);
}

void DownloaderWindowController::onFinished(bool succeeded, const std::string& failureCode) {
  apply(window_model::onFinished(state_, succeeded, failureCode, textMeasure()));
  if (!succeeded) window_accessibility::announceAlert(statusLabel_);
}

void DownloaderWindowController::onStateChanged(DownloaderState state, int value, const std::string& text) {
  apply(window_model::onStateChanged(state_, state, value, text, textMeasure()));
  if (state == DownloaderState::Failed) window_accessibility::announceAlert(statusLabel_);
}

void DownloaderWindowController::onRunRefused(window_model::RunRefusal why, const std::string& detail) {
  apply(window_model::onRunRefused(state_, why, detail, textMeasure()));
}

void DownloaderWindowController::onInstallNotice(const InstallNotice& notice) {
  apply(window_model::onInstallNotice(state_, notice, textMeasure()));
}

void DownloaderWindowController::onInstallReport(const InstallReport& report) {
  apply(window_model::onInstallReport(state_, report));
}

void DownloaderWindowController::onFailureCause(const FailureCause& cause) {
  apply(window_model::onFailureCause(state_, cause));
}

void DownloaderWindowController::bringToFrontForAuthorizationPrompt() {
  if (QThread::currentThread() == thread()) {
    raiseWindow();
    return;
  }
  QMetaObject::invokeMethod(this, [this] { raiseWindow(); }, Qt::BlockingQueuedConnection);
}

void DownloaderWindowController::raiseWindow() {
  window_->show();
  window_->setWindowState((window_->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  window_->raise();
  window_->activateWindow();
}

void DownloaderWindowController::recordManualExitIfNeeded() { apply(window_model::recordManualExitIfNeeded(state_)); }

bool DownloaderWindowController::shouldTerminate() {
  const Transition t = onQuitRequested(state_);
  apply(t);
  return t.accepted;
}

bool DownloaderWindowController::windowShouldClose() {
  const Transition t = onCloseRequested(state_);
  apply(t);
  return t.accepted;
}

void DownloaderWindowController::onInstallClicked() { apply(window_model::onInstallClicked(state_)); }

void DownloaderWindowController::onAgreeChanged() { apply(onAgreementToggled(state_)); }

void DownloaderWindowController::onLicenseClicked() { apply(window_model::onLicenseClicked(state_)); }

void DownloaderWindowController::onLanguageClicked() { apply(window_model::onLanguageClicked(state_)); }

void DownloaderWindowController::onLanguageMenuItem(int tag) { apply(onLanguageSelected(state_, tag, textMeasure())); }

void DownloaderWindowController::onRetryClicked() { apply(window_model::onRetryClicked(state_)); }

void DownloaderWindowController::onSlideTimer() { apply(window_model::onSlideTimer(state_)); }

void DownloaderWindowController::showLanguageMenu() {
  if (languageMenu_) languageMenu_->close();
  auto* menu = new QMenu(window_);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  for (int tag = 0; tag < 3; ++tag) {
    QAction* action = menu->addAction(
        QString::fromUtf8(window_text::languageMenuTitle(static_cast<window_text::Language>(tag))));
    action->setCheckable(true);
    action->setChecked(tag == state_.languageIndex);
    action->setData(tag);
    connect(action, &QAction::triggered, this, [this, tag] { onLanguageMenuItem(tag); });
  }
  menu->setAccessibleName(window_accessibility::names(state_).languageMenu);
  languageMenu_ = menu;
  // Back on the selector when the menu closes, chosen or not, so that a reader is not left in
  // the closed menu.
  connect(menu, &QMenu::aboutToHide, this, [this] {
    window_accessibility::setMenuOpen(languageButton_, false);
    QTimer::singleShot(0, this, [this] {
      // Qt gives the focus back, and says so, only to the control that had it: a menu opened
      // with the pointer or by a reader's action leaves it elsewhere.
      if (languageButton_->isVisible() && !languageButton_->hasFocus()) languageButton_->setFocus(Qt::PopupFocusReason);
    });
  });
  // Eight points below the selector's bottom-left corner.
  menu->popup(languageContainer_->mapToGlobal(QPoint(0, languageContainer_->height() + 8)));
  window_accessibility::setMenuOpen(languageButton_, true);
  // Opened from the keyboard, the menu starts on the current language, for the arrows to move
  // from; opened with the mouse it looks as it always has.
  if (languageButton_->focusRingVisible()) {
    const QList<QAction*> actions = menu->actions();
    if (state_.languageIndex >= 0 && state_.languageIndex < actions.size()) {
      menu->setActiveAction(actions.at(int(state_.languageIndex)));
    }
  }
}
