// Reports the first paint of a window: once its first paint has been handled, prints the
// monotonic clock in nanoseconds on standard output and ends the process at once.
#pragma once

class QWidget;

void reportFirstPaintAndExit(QWidget* window);
