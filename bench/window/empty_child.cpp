// The yardstick: the least a Qt Widgets program does to show an empty 640 x 420 window.
#include <QApplication>
#include <QWidget>

#include "first_paint.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.resize(640, 420);
  reportFirstPaintAndExit(&window);
  window.show();
  return QApplication::exec();
}
