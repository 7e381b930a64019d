// The clickable control of the window: a flat button that knows whether the pointer is over
// it or pressing it, tells its owner at every change, and shows the pointing hand while it
// is enabled. It draws only what it is given: a rounded fill, a centred title, a centred image.
// GUI thread only.
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QPixmap>
#include <functional>

class DownloaderHoverButton : public QAbstractButton {
  Q_OBJECT

 public:
  explicit DownloaderHoverButton(QWidget* parent = nullptr);

  bool pointerHovered() const { return hovered_; }
  bool pointerPressed() const { return pressed_; }
  // Called after every change of pointerHovered or pointerPressed.
  std::function<void()> hoverStateChanged;

  void setFill(const QColor& color, qreal radius);
  void setTitle(const QString& title, const QFont& font, const QColor& color);
  void setImage(const QPixmap& image);
  QColor fill() const { return fill_; }
  const QPixmap& image() const { return image_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void notifyHoverStateChanged();
  void updateCursor();

  bool hovered_ = false;
  bool pressed_ = false;
  QColor fill_;
  qreal radius_ = 0;
  QColor titleColor_;
  QPixmap image_;
};
