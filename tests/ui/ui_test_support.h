// Helpers of the window tests: pictures of the window, accessibility events.
#pragma once

#include <QAccessible>
#include <QColor>
#include <QImage>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <string>
#include <vector>

class DownloaderWindowController;

namespace ui_test {

// The whole window (title bar and content) as it would be painted now.
QImage grabWindow(const DownloaderWindowController& window);
// The colour of a point of the 640 x 420 content area, in the content's own coordinates.
QColor contentPixel(const QImage& grab, int x, int y);

// Turns accessibility on, as a running screen reader does, and records every accessibility
// event sent while it lives; turns it off again at the end. One at a time per process.
class AccessibilityRecorder {
 public:
  struct Event {
    QAccessible::Event type;
    QPointer<QObject> object;
    QString name;                // NameChanged, Focus, Alert: the object's accessible name then
    QVariant value;              // ValueChanged
    QAccessible::State changed;  // StateChanged
  };

  AccessibilityRecorder();
  ~AccessibilityRecorder();
  AccessibilityRecorder(const AccessibilityRecorder&) = delete;
  AccessibilityRecorder& operator=(const AccessibilityRecorder&) = delete;

  void clear() { events_.clear(); }
  const std::vector<Event>& events() const { return events_; }
  // The events of one type sent for one object, in order.
  std::vector<Event> of(const QObject* object, QAccessible::Event type) const;

 private:
  static void handle(QAccessibleEvent* event);
  std::vector<Event> events_;
  QAccessible::UpdateHandler previous_ = nullptr;
};

// Every interface under root, root first, depth first, as a screen reader walks the tree.
std::vector<QAccessibleInterface*> accessibleTree(QAccessibleInterface* root);

}  // namespace ui_test
