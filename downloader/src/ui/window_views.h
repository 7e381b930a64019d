// The small views of the installer window that Qt has no exact match for. GUI thread only.
#pragma once

#include <QColor>
#include <QPixmap>
#include <QPointer>
#include <QWidget>
#include <functional>

// The banner: draws its image from the top-left corner at the image's logical size with smooth
// scaling, and leaves mouse presses to the window, so dragging the banner moves the window.
class DownloaderBannerImageView : public QWidget {
  Q_OBJECT

 public:
  explicit DownloaderBannerImageView(QWidget* parent = nullptr);
  void setImage(const QPixmap& image);
  const QPixmap& image() const { return image_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QPixmap image_;
};

// A determinate bar from 0 to 100, drawn as a slim rounded track with a blue fill.
class DownloaderProgressBar : public QWidget {
  Q_OBJECT

 public:
  explicit DownloaderProgressBar(QWidget* parent = nullptr);
  void setValue(double value);
  double value() const { return value_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double value_ = 0;
};

// A rounded panel with an optional one-point border: the language selector's frame.
class DownloaderRoundedPanel : public QWidget {
  Q_OBJECT

 public:
  explicit DownloaderRoundedPanel(QWidget* parent = nullptr);
  void setStyle(qreal radius, const QColor& border, const QColor& background);
  QColor background() const { return background_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  qreal radius_ = 0;
  QColor border_;
  QColor background_;
};

class DownloaderHoverButton;

// The keyboard focus ring: a rounded line in the install button's blue, two pixels clear of the
// focused control's shape, drawn over the control's neighbours. It follows one button while
// that button shows keyboard focus and is hidden otherwise, so the window looks the same to
// mouse users. It takes no input and no focus. Lives in the content view.
class DownloaderFocusRing : public QWidget {
  Q_OBJECT

 public:
  static constexpr qreal kWidth = 2;
  static constexpr qreal kGap = 2;

  explicit DownloaderFocusRing(QWidget* parent);
  // The button whose ring shows now, or none; call again when it moves or its ring changes.
  void follow(DownloaderHoverButton* target);
  DownloaderHoverButton* target() const { return target_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  DownloaderHoverButton* target_ = nullptr;
  qreal radius_ = 0;
};

// The top-level window: a title bar of its own (title, minimise, and a close button that is
// dimmed and inert while closing is not allowed) above the 640 x 420 content area. Escape and
// Ctrl+Q that no control takes close it, as the close button does. Drawing
// the title bar here keeps the dimmed close button and the title the same under every window
// manager, and in pictures of the window. Dragging the title bar or any background moves it.
class DownloaderWindow : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kTitleBarHeight = 32;

  DownloaderWindow();
  QWidget* content() const { return content_; }
  DownloaderHoverButton* minimizeButton() const { return minimizeButton_; }
  DownloaderHoverButton* closeButton() const { return closeButton_; }
  void setCloseButtonEnabled(bool enabled, qreal alpha);
  // The button that Enter presses when no control takes the key itself, while it is shown
  // and enabled.
  void setDefaultButton(DownloaderHoverButton* button);
  // Asked before every close; false keeps the window open.
  std::function<bool()> shouldClose;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QWidget* content_;
  DownloaderHoverButton* minimizeButton_;
  DownloaderHoverButton* closeButton_;
  QPointer<DownloaderHoverButton> defaultButton_;
  qreal closeAlpha_ = 1.0;
};
