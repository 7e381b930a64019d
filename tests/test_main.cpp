// The main of every test program but the window's: GoogleTest's, with each case starting from
// a new process's state (support/fresh_case.h).
#include <gtest/gtest.h>

#include "support/fresh_case.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  test_support::resetProcessStateBeforeEachCase();
  return RUN_ALL_TESTS();
}
