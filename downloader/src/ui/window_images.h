// The window's images: PNG files looked up by name, a "_2x" twin taken as the same image at
// twice the resolution. GUI thread only (QPixmap).
#pragma once

#include <QPixmap>
#include <QSize>
#include <QString>

namespace window_images {

// Where images are looked up; ":/images" (the resources built into the program) by default.
void setImageRoot(const QString& directory);
QString imageRoot();

// One PNG by name, or a null pixmap when there is none.
QPixmap pngImage(const QString& name);

// The image NAME at a logical size, built from NAME.png and NAME_2x.png: the sharper one for
// the given device pixel ratio, marked so that it draws at the logical size. Either file alone
// is enough; with neither the pixmap is null.
QPixmap retinaPngImage(const QString& name, QSize logicalSize, qreal devicePixelRatio);

}  // namespace window_images
