#include "ui/window_accessibility.h"

#include <QAccessibleWidget>
#include <QMenu>
#include <QWidget>
#include <QtGui/private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

#include "ui/DownloaderHoverButton.h"
#include "ui/window_views.h"

namespace window_accessibility {

namespace {

using window_text::Localized;

constexpr const char* kDecorativeProperty = "lumoraDecorative";
constexpr const char* kMenuOpenProperty = "lumoraMenuOpen";

QString q(const std::string& text) { return QString::fromStdString(text); }

// Views that hold others: they list their children without the decorative ones.
class ViewAccessible : public QAccessibleWidget {
 public:
  ViewAccessible(QWidget* widget, QAccessible::Role role) : QAccessibleWidget(widget, role) {}

  int childCount() const override { return int(shownChildren().size()); }

  QAccessibleInterface* child(int index) const override {
    const QList<QWidget*> children = shownChildren();
    if (index < 0 || index >= children.size()) return nullptr;
    return QAccessible::queryAccessibleInterface(children.at(index));
  }

  int indexOfChild(const QAccessibleInterface* child) const override {
    if (!child) return -1;
    const auto* widget = qobject_cast<const QWidget*>(child->object());
    return widget ? int(shownChildren().indexOf(const_cast<QWidget*>(widget))) : -1;
  }

 private:
  QList<QWidget*> shownChildren() const {
    QList<QWidget*> children;
    for (QObject* object : widget()->children()) {
      auto* view = qobject_cast<QWidget*>(object);
      if (!view || view->isWindow() || qobject_cast<QMenu*>(view) || isDecorative(view)) continue;
      children.append(view);
    }
    return children;
  }
};

// A decorative view, should a screen reader reach it anyway (through an event): invisible.
class DecorationAccessible : public QAccessibleWidget {
 public:
  explicit DecorationAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::Graphic) {}
  int childCount() const override { return 0; }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.invisible = true;
    state.focusable = false;
    return state;
  }
};

// The typed views are looked up on every call: a reader may ask while a view is being
// destroyed, when it is no longer of its own type, and then hears what any widget would say.
class ButtonAccessible : public QAccessibleWidget {
 public:
  explicit ButtonAccessible(DownloaderHoverButton* button) : QAccessibleWidget(button, QAccessible::Button) {}

  QAccessible::Role role() const override {
    const DownloaderHoverButton* b = button();
    if (!b) return QAccessible::Button;
    // Qt 6.4's Linux bridge says "push button" for a menu button and drops hasPopup, so a reader
    // would not hear that a menu opens; a combo box is what readers present as "choose from a
    // list", with its expanded state while the menu is open.
    return b->accessibleRole() == QAccessible::ButtonMenu ? QAccessible::ComboBox : b->accessibleRole();
  }

  QString text(QAccessible::Text t) const override {
    const DownloaderHoverButton* b = button();
    if (t == QAccessible::Name && b) return b->accessibleName().isEmpty() ? b->text() : b->accessibleName();
    return QAccessibleWidget::text(t);
  }

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    const DownloaderHoverButton* b = button();
    if (!b) return state;
    if (b->isCheckable()) {
      state.checkable = true;
      state.checked = b->isChecked();
    }
    state.pressed = b->isDown();
    state.defaultButton = b->isDefaultButton();
    if (b->accessibleRole() == QAccessible::ButtonMenu) {
      state.hasPopup = true;
      state.expandable = true;
      state.expanded = isMenuOpen(b);
      state.collapsed = !state.expanded;
    }
    state.linked = b->accessibleRole() == QAccessible::Link;
    return state;
  }

  QStringList actionNames() const override {
    QStringList names;
    if (canAct()) names << action();
    return names + QAccessibleWidget::actionNames();
  }

  void doAction(const QString& name) override {
    if (name != action()) {
      QAccessibleWidget::doAction(name);
      return;
    }
    // The same rule as for keys: a control that is not shown does nothing.
    if (canAct()) button()->click();
  }

 private:
  DownloaderHoverButton* button() const { return qobject_cast<DownloaderHoverButton*>(object()); }

  bool canAct() const {
    const DownloaderHoverButton* b = button();
    return b && b->isEnabled() && b->isVisible();
  }

  QString action() const {
    const DownloaderHoverButton* b = button();
    switch (b ? b->accessibleRole() : QAccessible::Button) {
      case QAccessible::CheckBox: return toggleAction();
      case QAccessible::ButtonMenu: return showMenuAction();
      default: return pressAction();
    }
  }
};

// The bar shows progress and nobody sets it, so it offers no actions: no value interface
// either, for the Linux bridge turns one into Increase and Decrease actions. The percent is its
// value text and its description.
class ProgressAccessible : public QAccessibleWidget {
 public:
  explicit ProgressAccessible(DownloaderProgressBar* bar) : QAccessibleWidget(bar, QAccessible::ProgressBar) {}

  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::ActionInterface || type == QAccessible::ValueInterface) return nullptr;
    return QAccessibleWidget::interface_cast(type);
  }

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) return QStringLiteral("%1%").arg(int(value()));
    return QAccessibleWidget::text(t);
  }

 private:
  double value() const {
    const auto* bar = qobject_cast<DownloaderProgressBar*>(object());
    return bar ? bar->value() : 0.0;
  }
};

// Decides at the most derived class name, for views of the installer window only.
QAccessibleInterface* windowViewFactory(const QString& key, QObject* object) {
  if (!object || !object->isWidgetType() || key != QLatin1String(object->metaObject()->className())) return nullptr;
  auto* widget = static_cast<QWidget*>(object);
  if (!qobject_cast<DownloaderWindow*>(widget->window())) return nullptr;
  if (isDecorative(widget)) return new DecorationAccessible(widget);
  if (auto* button = qobject_cast<DownloaderHoverButton*>(widget)) return new ButtonAccessible(button);
  if (auto* bar = qobject_cast<DownloaderProgressBar*>(widget)) return new ProgressAccessible(bar);
  if (widget->isWindow()) return new ViewAccessible(widget, QAccessible::Window);
  if (widget->metaObject() == &QWidget::staticMetaObject || qobject_cast<DownloaderRoundedPanel*>(widget)) {
    return new ViewAccessible(widget, QAccessible::Client);
  }
  return nullptr;  // labels and the rest: Qt's own interfaces
}

QAccessible::UpdateHandler g_nextHandler = nullptr;

// Between Qt and the platform's bridge: what decoration does is nobody's business.
void forwardUnlessDecorative(QAccessibleEvent* event) {
  if (!forwards(event)) return;
  if (g_nextHandler) {
    g_nextHandler(event);
  } else if (QPlatformIntegration* platform = QGuiApplicationPrivate::platformIntegration()) {
    if (QPlatformAccessibility* accessibility = platform->accessibility()) accessibility->notifyAccessibilityUpdate(event);
  }
}

}  // namespace

void install() {
  static const bool installed = [] {
    QAccessible::installFactory(windowViewFactory);
    g_nextHandler = QAccessible::installUpdateHandler(forwardUnlessDecorative);
    return true;
  }();
  (void)installed;
}

void setDecorative(QWidget* view) { view->setProperty(kDecorativeProperty, true); }

void setMenuOpen(QWidget* button, bool open) {
  if (isMenuOpen(button) == open) return;
  button->setProperty(kMenuOpenProperty, open);
  QAccessible::State changed;
  changed.expanded = true;
  changed.collapsed = true;
  QAccessibleStateChangeEvent event(button, changed);
  QAccessible::updateAccessibility(&event);
}

bool isMenuOpen(const QWidget* button) { return button->property(kMenuOpenProperty).toBool(); }

bool isDecorative(const QWidget* view) { return view->property(kDecorativeProperty).toBool(); }

bool forwards(const QAccessibleEvent* event) {
  // The end of an object always goes through, so that no bridge keeps a stale entry.
  if (event->type() == QAccessible::ObjectDestroyed) return true;
  const QObject* object = event->object();
  for (const QObject* o = object; o; o = o->parent()) {
    const auto* view = qobject_cast<const QWidget*>(o);
    if (view && isDecorative(view)) return false;
    if (view && view->isWindow()) break;
  }
  return true;
}

Names names(const window_model::WindowState& s) {
  const window_text::Language language = window_model::languageOf(s);
  const bool zh = window_text::isZh(language);
  Names n;
  n.languageMenu = q(window_text::localized(language, window_text::kAccessibleLanguage));
  n.languageSelector = n.languageMenu + (zh ? QStringLiteral("：") : QStringLiteral(": ")) + q(s.languageTitle);
  n.agreement = q(s.agreeText) + (zh ? QString() : QStringLiteral(" ")) + q(s.licenseText);
  n.privacyLink = q(s.licenseText);
  // The arrow is a picture of the action; read aloud it would only be noise.
  n.retry = q(window_text::localized(language, window_text::kRetry)).remove(QChar(0x21bb)).trimmed();
  n.progress = q(window_text::localized(language, window_text::kAccessibleProgress));
  n.minimize = q(window_text::localized(language, window_text::kAccessibleMinimize));
  n.close = q(window_text::localized(language, window_text::kAccessibleClose));
  return n;
}

void setName(QWidget* widget, const QString& name) {
  if (widget->accessibleName() != name) widget->setAccessibleName(name);
}

void setDescription(QWidget* widget, const QString& description) {
  if (widget->accessibleDescription() != description) widget->setAccessibleDescription(description);
}

void announceNameChange(QWidget* widget) {
  QAccessibleEvent event(widget, QAccessible::NameChanged);
  QAccessible::updateAccessibility(&event);
}

void announceAlert(QWidget* widget) {
  QAccessibleEvent event(widget, QAccessible::Alert);
  QAccessible::updateAccessibility(&event);
}

}  // namespace window_accessibility
