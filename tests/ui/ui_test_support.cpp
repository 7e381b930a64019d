/*
 * Records the accessibility events Qt sends, and reads pictures and single pixels from the window.
 * Qt's update handler is a plain function pointer, so the static handle() finds the living
 * recorder through activeRecorder. It copies what a test needs while the event is being delivered,
 * and of() filters those copies later. The picture helpers keep no state: the image from
 * grabWindow is what contentPixel expects.
 */
#include "ui_test_support.h"

#include <QtGui/private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

#include "ui/DownloaderWindowController.h"
#include "ui/window_views.h"

namespace ui_test {

namespace {

AccessibilityRecorder* activeRecorder = nullptr;

// Without a screen reader on the bus Qt sends no accessibility events at all; this is the
// switch the platform's bridge would turn.
void setAccessibilityActive(bool active) {
  if (QPlatformAccessibility* accessibility = QGuiApplicationPrivate::platformIntegration()->accessibility()) {
    accessibility->setActive(active);
  }
}

}  // namespace

AccessibilityRecorder::AccessibilityRecorder() {
  activeRecorder = this;
  // The earlier handler is only kept for the destructor; handle() does not pass events on to it.
  previous_ = QAccessible::installUpdateHandler(&AccessibilityRecorder::handle);
  setAccessibilityActive(true);
}

AccessibilityRecorder::~AccessibilityRecorder() {
  // Switched off while the handler and activeRecorder are still in place, the reverse of the
  // constructor's order.
  setAccessibilityActive(false);
  QAccessible::installUpdateHandler(previous_);
  activeRecorder = nullptr;
}

void AccessibilityRecorder::handle(QAccessibleEvent* event) {
  // An object being destroyed is not kept, not even weakly.
  if (!activeRecorder || event->type() == QAccessible::ObjectDestroyed) return;
  Event e{event->type(), event->object(), {}, {}, {}};
  switch (event->type()) {
    case QAccessible::NameChanged:
    case QAccessible::Focus:
    case QAccessible::Alert:
      // Read now, because the name may have changed by the time a test looks.
      if (QAccessibleInterface* iface = event->accessibleInterface()) e.name = iface->text(QAccessible::Name);
      break;
    case QAccessible::ValueChanged:
      e.value = static_cast<QAccessibleValueChangeEvent*>(event)->value();
      break;
    case QAccessible::StateChanged:
      e.changed = static_cast<QAccessibleStateChangeEvent*>(event)->changedStates();
      break;
    default:
      break;
  }
  activeRecorder->events_.push_back(e);
}

std::vector<AccessibilityRecorder::Event> AccessibilityRecorder::of(const QObject* object,
                                                                    QAccessible::Event type) const {
  std::vector<Event> found;
  for (const Event& e : events_) {
    // The object is held by a QPointer, so events of an object since destroyed no longer match its
    // address.
    if (e.type == type && e.object == object) found.push_back(e);
  }
  return found;
}

std::vector<QAccessibleInterface*> accessibleTree(QAccessibleInterface* root) {
  std::vector<QAccessibleInterface*> all;
  // Also ends the recursion for a null child.
  if (!root) return all;
  all.push_back(root);
  for (int i = 0; i < root->childCount(); ++i) {
    const std::vector<QAccessibleInterface*> below = accessibleTree(root->child(i));
    all.insert(all.end(), below.begin(), below.end());
  }
  return all;
}

QImage grabWindow(const DownloaderWindowController& window) {
  return window.window()->grab().toImage();
}

QColor contentPixel(const QImage& grab, int x, int y) {
  const qreal ratio = grab.devicePixelRatio();
  // Image pixels are device pixels: at ratio 2, x = 2 reads column 4. The title bar's height is
  // added before scaling, as the grab starts above the content.
  return grab.pixelColor(qRound(x * ratio), qRound((y + DownloaderWindow::kTitleBarHeight) * ratio));
}

}  // namespace ui_test
