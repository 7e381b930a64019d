// What the installer window is to a screen reader: the accessible interfaces of the window's
// own views, the views kept out of the accessibility tree, and the accessible names in the
// window's current language. GUI thread only.
//
// The tree a screen reader sees: the window (role Window, named by its title) holding the
// content and the title bar's minimise and close buttons; the content holds the language
// selector (a combo box: it opens the language menu), the agreement checkbox, the privacy link (Link), Install Now (the
// default button), the note, the status line, the progress bar (ProgressBar, 0 to 100) and
// the retry button. Pictures and the texts that merely label one of those controls are
// decoration: the banner slideshow, the logo, the selector's icon, title and arrow, the
// agreement and link texts, the retry text and the focus ring; so is the cause line under a
// failure, which the status line's description holds whole.
#pragma once

#include <QAccessible>
#include <QString>

#include "window/WindowModel.h"

class QWidget;

namespace window_accessibility {

// Registers the interfaces of the window's views with QAccessible, and a handler that keeps
// the decorative views' events from the platform's bridge; once per process, later calls do
// nothing.
void install();

// Keeps a view, and everything in it, out of the accessibility tree and its events.
void setDecorative(QWidget* view);
bool isDecorative(const QWidget* view);
// The language selector's menu is open: a reader hears it as expanded.
void setMenuOpen(QWidget* button, bool open);
bool isMenuOpen(const QWidget* button);
// Whether the event reaches the platform's bridge: not when it comes from decoration.
bool forwards(const QAccessibleEvent* event);

// The accessible names of the controls whose visible text alone does not name them.
struct Names {
  QString languageSelector;  // "Language: English"
  QString languageMenu;      // "Language"
  QString agreement;         // the agreement text and the link text as one sentence
  QString privacyLink;
  QString retry;             // the retry text without its arrow
  QString progress;
  QString minimize;
  QString close;
};
Names names(const window_model::WindowState& state);

// Sets an accessible name or description only when it changes, so that a screen reader hears
// of real changes only (Qt announces every call).
void setName(QWidget* widget, const QString& name);
void setDescription(QWidget* widget, const QString& description);

// Tells a screen reader that the widget's name has changed where Qt does not.
void announceNameChange(QWidget* widget);
// Tells a screen reader that the widget now shows an alert, such as the failure text. (Qt 6.4's
// Linux bridge drops alerts; there the focus carries the failure, see the window controller.)
void announceAlert(QWidget* widget);

}  // namespace window_accessibility
