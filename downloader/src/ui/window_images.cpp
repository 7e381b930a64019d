#include "ui/window_images.h"

#include <QFile>

namespace window_images {

namespace {
QString& root() {
  static QString directory = QStringLiteral(":/images");
  return directory;
}
}  // namespace

void setImageRoot(const QString& directory) { root() = directory; }

QString imageRoot() { return root(); }

QPixmap pngImage(const QString& name) {
  const QString path = root() + QLatin1Char('/') + name + QStringLiteral(".png");
  if (!QFile::exists(path)) return QPixmap();
  return QPixmap(path, "PNG");
}

QPixmap retinaPngImage(const QString& name, QSize logicalSize, qreal devicePixelRatio) {
  // Not cached: the banner reloads its file at every slide, as the images are small. Only the
  // file that will be drawn is decoded; the other one stands in when it is missing.
  const QString single = name;
  const QString doubled = name + QStringLiteral("_2x");
  const bool sharp = devicePixelRatio > 1.0;
  QPixmap chosen = pngImage(sharp ? doubled : single);
  if (chosen.isNull()) chosen = pngImage(sharp ? single : doubled);
  if (chosen.isNull()) return chosen;
  const qreal ratio = static_cast<qreal>(chosen.width()) / logicalSize.width();
  if (chosen.height() != qRound(logicalSize.height() * ratio)) {
    chosen = chosen.scaled(qRound(logicalSize.width() * ratio), qRound(logicalSize.height() * ratio),
                           Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  }
  chosen.setDevicePixelRatio(ratio);
  return chosen;
}

}  // namespace window_images
