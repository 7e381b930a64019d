// ui_screen_grab OUTPUT.png [TIMEOUT_MS]: waits until a window shows on the X screen (a
// black root, as Xvfb -br gives) and its picture holds still, then saves the whole screen.
// Exit 0 when saved with a window on it, 1 on time-out (the screen is saved all the same),
// 2 on usage or display errors.
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QThread>
#include <cstdio>

namespace {

qint64 litPixels(const QImage& image) {
  qint64 lit = 0;
  for (int y = 0; y < image.height(); y += 4) {
    for (int x = 0; x < image.width(); x += 4) {
      if (qGray(image.pixel(x, y)) > 16) ++lit;
    }
  }
  return lit;
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: ui_screen_grab OUTPUT.png [TIMEOUT_MS]\n");
    return 2;
  }
  const int timeoutMs = argc > 2 ? std::atoi(argv[2]) : 20000;
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) {
    std::fprintf(stderr, "ui_screen_grab: no screen\n");
    return 2;
  }
  QElapsedTimer clock;
  clock.start();
  QImage previous;
  QImage current;
  while (clock.elapsed() < timeoutMs) {
    current = screen->grabWindow(0).toImage();
    // A window of at least 300 x 200 pixels, painted and unchanged since the last look.
    if (litPixels(current) * 16 > 300 * 200 && current == previous) {
      return current.save(QString::fromLocal8Bit(argv[1]), "PNG") ? 0 : 2;
    }
    previous = current;
    QThread::msleep(200);
  }
  current.save(QString::fromLocal8Bit(argv[1]), "PNG");
  return 1;
}
