/*
 * Paints the window's custom views by hand and turns raw window input into closing, dragging and
 * default button presses. The setters store their values and call update(), so nothing is drawn
 * until Qt next calls paintEvent, which reads those fields back. In DownloaderWindow the close
 * button, Escape and Ctrl+Q all go through close(), and closeEvent then lets shouldClose decide.
 * Pointer and focus changes on the title bar's buttons share one callback that recomputes the
 * highlight.
 */
#include "ui/window_views.h"

#include <QAccessible>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWindow>
#include <QtMath>

#include "ui/DownloaderHoverButton.h"
#include "window/window_text.h"

DownloaderBannerImageView::DownloaderBannerImageView(QWidget* parent) : QWidget(parent) {}

void DownloaderBannerImageView::setImage(const QPixmap& image) {
  image_ = image;
  update();
}

void DownloaderBannerImageView::paintEvent(QPaintEvent*) {
  if (image_.isNull()) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  // The target is in logical units and the source in device pixels: a 1280 x 360 pixmap with a
  // device pixel ratio of 2 is drawn whole into 640 x 180.
  painter.drawPixmap(QRectF(QPointF(0, 0), image_.deviceIndependentSize()), image_, QRectF(image_.rect()));
}

DownloaderProgressBar::DownloaderProgressBar(QWidget* parent) : QWidget(parent) {}

void DownloaderProgressBar::setValue(double value) {
  // The value is kept as given, even outside 0 to 100; paintEvent bounds it. A repeated value
  // costs no repaint.
  if (value == value_) return;
  value_ = value;
  // No value event: the bar has no value interface (window_accessibility.cpp); a reader hears
  // the percent in the status line, which has the focus during a run.
  update();
}

void DownloaderProgressBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal track = 6;
  const QRectF bar(0, (height() - track) / 2.0, width(), track);
  QPainterPath path;
  path.addRoundedRect(bar, track / 2, track / 2);
  painter.fillPath(path, QColor(232, 234, 237));
  const qreal filled = bar.width() * qBound(0.0, value_, 100.0) / 100.0;
  if (filled > 0) {
    // The clip keeps the fill within the track's rounded ends. The fill is at least as wide as the
    // track is high, so its corners keep their full radius: 1 percent of a 400-pixel bar is drawn
    // 6 wide, not 4.
    painter.setClipPath(path);
    QPainterPath fill;
    fill.addRoundedRect(QRectF(bar.x(), bar.y(), qMax(filled, track), track), track / 2, track / 2);
    painter.fillPath(fill, QColor(1, 117, 255));
  }
}

DownloaderRoundedPanel::DownloaderRoundedPanel(QWidget* parent) : QWidget(parent) {}

// An invalid border colour, such as a default QColor, means no border.
void DownloaderRoundedPanel::setStyle(qreal radius, const QColor& border, const QColor& background) {
  radius_ = radius;
  border_ = border;
  background_ = background;
  update();
}

void DownloaderRoundedPanel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const bool bordered = border_.isValid();
  // A one-pixel pen is centred on its path, so the half-pixel inset puts the line on whole pixels;
  // without it half the line would be cut off at the widget's edges.
  const QRectF box = bordered ? QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5) : QRectF(rect());
  QPainterPath path;
  path.addRoundedRect(box, radius_, radius_);
  painter.fillPath(path, background_);
  if (bordered) {
    painter.setPen(QPen(border_, 1));
    painter.drawPath(path);
  }
}

DownloaderFocusRing::DownloaderFocusRing(QWidget* parent) : QWidget(parent) {
  // The ring's widget covers the button it surrounds, so clicks have to pass through it.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFocusPolicy(Qt::NoFocus);
  hide();
}

void DownloaderFocusRing::follow(DownloaderHoverButton* target) {
  const bool shows = target && target->isVisible() && target->focusRingVisible() && parentWidget();
  target_ = shows ? target : nullptr;
  if (!shows) {
    hide();
    return;
  }
  // Gap and line add up to 4, so a 100 x 30 button gets a 108 x 38 ring widget.
  const int margin = qCeil(kGap + kWidth);
  const QPoint origin = target->mapTo(parentWidget(), QPoint(0, 0));
  radius_ = target->focusRingRadius();
  setGeometry(QRect(origin, target->size()).adjusted(-margin, -margin, margin, margin));
  show();
  raise();
  // The radius can change while the geometry stays the same, and setGeometry alone would then
  // repaint nothing.
  update();
}

void DownloaderFocusRing::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The line's middle runs kGap + kWidth / 2 outside the control, around its corners.
  const qreal inset = kWidth / 2;
  const qreal offset = kGap + kWidth / 2;
  painter.setPen(QPen(QColor(1, 117, 255), kWidth));
  painter.setBrush(Qt::NoBrush);
  // The pen straddles the rectangle, so an inset of half its width keeps the outer edge inside the
  // widget. The radius grows by the same 3 pixels as the outline, which keeps the gap even round
  // the corners: 8 becomes 11.
  painter.drawRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), radius_ + offset, radius_ + offset);
}

namespace {

constexpr int kButtonSize = 22;

// The title bar's glyphs, drawn rather than taken from a font so they look the same everywhere.
QPixmap glyph(bool close, qreal ratio) {
  // Allocated in device pixels, 33 x 33 at a ratio of 1.5. The ratio is set before the painter
  // opens, so the drawing below uses logical coordinates from 0 to 22.
  QPixmap pixmap(QSize(kButtonSize, kButtonSize) * ratio);
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(QColor(60, 64, 70), 1.4, Qt::SolidLine, Qt::RoundCap));
  const qreal c = kButtonSize / 2.0;
  if (close) {
    painter.drawLine(QPointF(c - 4, c - 4), QPointF(c + 4, c + 4));
    painter.drawLine(QPointF(c + 4, c - 4), QPointF(c - 4, c + 4));
  } else {
    painter.drawLine(QPointF(c - 4.5, c), QPointF(c + 4.5, c));
  }
  return pixmap;
}

}  // namespace

DownloaderWindow::DownloaderWindow() : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint) {
  setFixedSize(640, 420 + kTitleBarHeight);
  content_ = new QWidget(this);
  content_->setGeometry(0, kTitleBarHeight, 640, 420);
  content_->setAutoFillBackground(true);
  QPalette palette = content_->palette();
  palette.setColor(QPalette::Window, Qt::white);
  content_->setPalette(palette);

  minimizeButton_ = new DownloaderHoverButton(this);
  closeButton_ = new DownloaderHoverButton(this);
  const int y = (kTitleBarHeight - kButtonSize) / 2;
  // Counted from the right edge: close starts at 608 and minimise at 578, which leaves 8 between
  // them.
  minimizeButton_->setGeometry(640 - 10 - 2 * kButtonSize - 8, y, kButtonSize, kButtonSize);
  closeButton_->setGeometry(640 - 10 - kButtonSize, y, kButtonSize, kButtonSize);
  for (DownloaderHoverButton* button : {minimizeButton_, closeButton_}) {
    button->setImage(glyph(button == closeButton_, devicePixelRatioF()));
    // Works from the button's present state, not from the event that led here, so pointer and
    // focus changes can both call it. Half the button's size as radius makes the fill a circle.
    button->hoverStateChanged = [button] {
      const bool lit =
          button->isEnabled() && (button->pointerHovered() || button->pointerPressed() || button->focusRingVisible());
      button->setFill(lit ? QColor(0, 0, 0, button->pointerPressed() ? 40 : 22) : QColor(), kButtonSize / 2.0);
    };
  }
  // The close button is the last stop of the Tab order while closing is allowed (a disabled
  // button takes no focus); the content's focus ring does not reach the title bar, so the
  // button shows keyboard focus as it shows the pointer.
  closeButton_->setFocusPolicy(Qt::StrongFocus);
  connect(closeButton_, &DownloaderHoverButton::focusRingChanged, closeButton_,
          [button = closeButton_] { button->hoverStateChanged(); });
  // English until the window's language is applied (window_accessibility).
  minimizeButton_->setAccessibleName(QString::fromUtf8(window_text::kAccessibleMinimize.en));
  closeButton_->setAccessibleName(QString::fromUtf8(window_text::kAccessibleClose.en));
  connect(minimizeButton_, &QAbstractButton::clicked, this, &QWidget::showMinimized);
  connect(closeButton_, &QAbstractButton::clicked, this, &QWidget::close);
}

void DownloaderWindow::setCloseButtonEnabled(bool enabled, qreal alpha) {
  closeAlpha_ = alpha;
  closeButton_->setEnabled(enabled);
  if (!enabled) closeButton_->setFill(QColor(), 0);
  QPixmap image = glyph(true, devicePixelRatioF());
  if (alpha < 1.0) {
    // Opacity applies to what is being painted, so fading takes a second, transparent pixmap. The
    // same device pixel ratio keeps the glyph at its size.
    QPixmap faded(image.size());
    faded.setDevicePixelRatio(image.devicePixelRatio());
    faded.fill(Qt::transparent);
    QPainter painter(&faded);
    painter.setOpacity(alpha);
    painter.drawPixmap(0, 0, image);
    painter.end();
    image = faded;
  }
  closeButton_->setImage(image);
}

void DownloaderWindow::closeEvent(QCloseEvent* event) {
  if (shouldClose && !shouldClose()) {
    event->ignore();
    return;
  }
  event->accept();
}

void DownloaderWindow::setDefaultButton(DownloaderHoverButton* button) { defaultButton_ = button; }

void DownloaderWindow::keyPressEvent(QKeyEvent* event) {
  // Escape and Ctrl+Q close the window as its close button does, so only where closing is
  // allowed (shouldClose decides). Enter that no control took presses the default button, as
  // in a dialog.
  const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
  const bool escape = event->key() == Qt::Key_Escape && modifiers == Qt::NoModifier;
  const bool controlQ = event->key() == Qt::Key_Q && modifiers == Qt::ControlModifier;
  if (escape || controlQ) {
    // A held key repeats; the repeats are swallowed without another close.
    if (!event->isAutoRepeat()) close();
    event->accept();
    return;
  }
  // The keypad's Enter carries KeypadModifier, which is masked out so that it counts as plain
  // Enter.
  const bool enter = (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
                     (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
  if (enter) {
    // defaultButton_ is a QPointer and turns null if the button is destroyed. The key is accepted
    // even when nothing gets pressed.
    if (!event->isAutoRepeat() && defaultButton_ && defaultButton_->isVisible() && defaultButton_->isEnabled()) {
      defaultButton_->click();
    }
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

void DownloaderWindow::mousePressEvent(QMouseEvent* event) {
  // Presses the controls leave alone arrive here: the window follows the drag.
  if (event->button() == Qt::LeftButton && windowHandle()) windowHandle()->startSystemMove();
  QWidget::mousePressEvent(event);
}

void DownloaderWindow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(QRect(0, 0, width(), kTitleBarHeight), QColor(245, 245, 245));
  painter.setPen(QColor(29, 33, 40));
  QFont font = this->font();
  font.setPixelSize(13);
  font.setWeight(QFont::DemiBold);
  painter.setFont(font);
  painter.drawText(QRect(0, 0, width(), kTitleBarHeight), Qt::AlignCenter, windowTitle());
  painter.fillRect(QRect(0, kTitleBarHeight - 1, width(), 1), QColor(0, 0, 0, 28));
}

void DownloaderWindow::changeEvent(QEvent* event) {
  // The title is painted by this class, so a new one shows only once the bar is repainted.
  if (event->type() == QEvent::WindowTitleChange) update(0, 0, width(), kTitleBarHeight);
  QWidget::changeEvent(event);
}
