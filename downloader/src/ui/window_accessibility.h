// What the installer window is to a screen reader: the accessible interfaces of the window's
// own views, the views kept out of the accessibility tree, and the accessible names in the
// window's current language. GUI thread only.
//
// The tree a screen reader sees: the window (role Window, named by its title) holding the
// content and the title bar's minimise and close buttons; the content holds the language
// selector (ButtonMenu), the agreement checkbox, the privacy link (Link), Install Now (the
// default button), the note, the status line, the progress bar (ProgressBar, 0 to 100) and
// the retry button. Pictures and the texts that merely label one of those controls are
// decoration: the banner slideshow, the logo, the selector's icon, title and arrow, the
// agreement and link texts, the retry text and the focus ring; so is the cause line under a
// failure, which the status line's description holds whole.
#pragma once

#include <QString>

#include "window/WindowModel.h"

class QWidget;

namespace window_accessibility {

// Registers the interfaces of the window's views with QAccessible; once per process, later
// calls do nothing.
void install();

// Keeps a view, and everything in it, out of the accessibility tree.
void setDecorative(QWidget* view);
bool isDecorative(const QWidget* view);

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
// Tells a screen reader that the widget now shows an alert, such as the failure text.
void announceAlert(QWidget* widget);

}  // namespace window_accessibility
