#include "ui/DownloaderHoverButton.h"

#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

DownloaderHoverButton::DownloaderHoverButton(QWidget* parent) : QAbstractButton(parent) {
  setFocusPolicy(Qt::NoFocus);
  setAttribute(Qt::WA_Hover);
  updateCursor();
}

void DownloaderHoverButton::setFill(const QColor& color, qreal radius) {
  fill_ = color;
  radius_ = radius;
  update();
}

void DownloaderHoverButton::setTitle(const QString& title, const QFont& font, const QColor& color) {
  setText(title);
  setFont(font);
  titleColor_ = color;
  update();
}

void DownloaderHoverButton::setImage(const QPixmap& image) {
  image_ = image;
  update();
}

void DownloaderHoverButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  if (fill_.isValid()) {
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), radius_, radius_);
    painter.fillPath(path, fill_);
  }
  if (!image_.isNull()) {
    const QSizeF size = image_.deviceIndependentSize();
    const QPointF origin((width() - size.width()) / 2.0, (height() - size.height()) / 2.0);
    painter.drawPixmap(QRectF(origin, size), image_, QRectF(image_.rect()));
  }
  if (!text().isEmpty()) {
    painter.setPen(titleColor_);
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter, text());
  }
}

void DownloaderHoverButton::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  notifyHoverStateChanged();
  QAbstractButton::enterEvent(event);
}

void DownloaderHoverButton::leaveEvent(QEvent* event) {
  hovered_ = false;
  notifyHoverStateChanged();
  QAbstractButton::leaveEvent(event);
}

void DownloaderHoverButton::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    pressed_ = true;
    notifyHoverStateChanged();
  }
  QAbstractButton::mousePressEvent(event);
}

void DownloaderHoverButton::mouseReleaseEvent(QMouseEvent* event) {
  // The base class sends the click first; the pressed look ends after it, also when the
  // button was released outside.
  QAbstractButton::mouseReleaseEvent(event);
  if (event->button() == Qt::LeftButton && pressed_) {
    pressed_ = false;
    notifyHoverStateChanged();
  }
}

void DownloaderHoverButton::changeEvent(QEvent* event) {
  if (event->type() == QEvent::EnabledChange) updateCursor();
  QAbstractButton::changeEvent(event);
}

void DownloaderHoverButton::notifyHoverStateChanged() {
  if (hoverStateChanged) hoverStateChanged();
}

void DownloaderHoverButton::updateCursor() {
  if (isEnabled()) {
    setCursor(Qt::PointingHandCursor);
  } else {
    unsetCursor();
  }
}
