#include "ui/DownloaderHoverButton.h"

#include <QEnterEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace {

bool isModifierKey(int key) {
  switch (key) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
      return true;
    default:
      return false;
  }
}

bool isEnter(const QKeyEvent* event) {
  const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
  return (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && mods == Qt::NoModifier;
}

}  // namespace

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

bool DownloaderHoverButton::event(QEvent* event) {
  // Tab is handled before keyPressEvent; any real key in a focused button is keyboard use,
  // also when the focus has nowhere else to go.
  if (event->type() == QEvent::KeyPress && !isModifierKey(static_cast<QKeyEvent*>(event)->key())) {
    setKeyboardFocus(true);
  }
  return QAbstractButton::event(event);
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
  setKeyboardFocus(false);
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

bool DownloaderHoverButton::opensWithKey(const QKeyEvent* event) const {
  if (role_ != QAccessible::ButtonMenu) return false;
  const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
  switch (event->key()) {
    case Qt::Key_Up:
    case Qt::Key_Down:
      return mods == Qt::NoModifier || mods == Qt::AltModifier;
    case Qt::Key_F4:
      return mods == Qt::NoModifier;
    default:
      return false;
  }
}

void DownloaderHoverButton::keyPressEvent(QKeyEvent* event) {
  // A control the page has just hidden may still hold the focus for a moment: it must not act.
  if (!isVisible()) {
    event->ignore();
    return;
  }
  if ((isEnter(event) && role_ != QAccessible::CheckBox) || opensWithKey(event)) {
    if (!event->isAutoRepeat()) click();
    event->accept();
    return;
  }
  QAbstractButton::keyPressEvent(event);
}

void DownloaderHoverButton::keyReleaseEvent(QKeyEvent* event) {
  if (!isVisible()) {
    setDown(false);
    event->ignore();
    return;
  }
  QAbstractButton::keyReleaseEvent(event);
}

void DownloaderHoverButton::focusInEvent(QFocusEvent* event) {
  switch (event->reason()) {
    case Qt::TabFocusReason:
    case Qt::BacktabFocusReason:
    case Qt::ShortcutFocusReason:
      keyboardFocus_ = true;
      break;
    case Qt::PopupFocusReason:
    case Qt::ActiveWindowFocusReason:
      break;  // back from a menu or another window: as it was
    default:
      keyboardFocus_ = false;
      break;
  }
  QAbstractButton::focusInEvent(event);
  emit focusRingChanged();
}

void DownloaderHoverButton::focusOutEvent(QFocusEvent* event) {
  if (event->reason() != Qt::PopupFocusReason && event->reason() != Qt::ActiveWindowFocusReason) {
    keyboardFocus_ = false;
  }
  QAbstractButton::focusOutEvent(event);
  emit focusRingChanged();
}

void DownloaderHoverButton::changeEvent(QEvent* event) {
  if (event->type() == QEvent::EnabledChange) updateCursor();
  QAbstractButton::changeEvent(event);
}

void DownloaderHoverButton::setKeyboardFocus(bool keyboard) {
  if (keyboardFocus_ == keyboard) return;
  keyboardFocus_ = keyboard;
  emit focusRingChanged();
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
