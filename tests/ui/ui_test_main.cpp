// One QApplication per test process: CTest runs every test case in a process of its own, a
// direct run all of them in one, each from a new process's state (support/fresh_case.h).
// Listing the tests needs no display, so CTest can discover them without the test environment.
#include <gtest/gtest.h>

#include <QApplication>
#include <memory>

#include "support/fresh_case.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  // Run directly, without CTest's environment, the tests still need no display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  test_support::resetProcessStateBeforeEachCase();
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
