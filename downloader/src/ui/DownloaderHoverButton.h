// The clickable control of the window: a flat button that knows whether the pointer is over
// it or pressing it, tells its owner at every change, and shows the pointing hand while it
// is enabled. It draws only what it is given: a rounded fill, a centred title, a centred image.
//
// By keyboard it behaves as the control its accessible role names: Space presses every kind;
// Enter presses buttons, links and the menu button, and is left to the window for a checkbox
// (the window's default button takes it); Up, Down, Alt+Down and F4 open a menu button.
// While it has focus that came from the keyboard, or a key was pressed in it, it reports
// focusRingVisible(); the ring itself is drawn by DownloaderFocusRing. A hidden button never
// acts on a key. GUI thread only.
#pragma once

#include <QAbstractButton>
#include <QAccessible>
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

  // What the button is to a screen reader and to the keyboard: Button (the default), CheckBox,
  // Link or ButtonMenu.
  void setAccessibleRole(QAccessible::Role role) { role_ = role; }
  QAccessible::Role accessibleRole() const { return role_; }
  // The window's default button, which Enter presses wherever the focus is.
  void setDefaultButton(bool isDefault) { defaultButton_ = isDefault; }
  bool isDefaultButton() const { return defaultButton_; }

  // Keyboard focus, shown: true while focused by Tab or a shortcut, or after a key press in it.
  bool focusRingVisible() const { return keyboardFocus_ && hasFocus(); }
  void setFocusRingRadius(qreal radius) { ringRadius_ = radius; }
  qreal focusRingRadius() const { return ringRadius_; }

 signals:
  void focusRingChanged();

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void notifyHoverStateChanged();
  void updateCursor();
  void setKeyboardFocus(bool keyboard);
  bool opensWithKey(const QKeyEvent* event) const;

  bool hovered_ = false;
  bool pressed_ = false;
  bool keyboardFocus_ = false;
  bool defaultButton_ = false;
  QAccessible::Role role_ = QAccessible::Button;
  qreal ringRadius_ = 4;
  QColor fill_;
  qreal radius_ = 0;
  QColor titleColor_;
  QPixmap image_;
};
