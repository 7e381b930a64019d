// The main of every test program but the window's: GoogleTest's, with each case starting from
// a new process's state (support/fresh_case.h). A program that installs packages runs in a
// throwaway copy of the machine (support/throwaway_system.h).
#include <gtest/gtest.h>

#include "support/fresh_case.h"
#include "support/throwaway_system.h"

int main(int argc, char** argv) {
#ifdef LUMORA_INSTALLS_IN_THROWAWAY_SYSTEM
  test_support::enterThrowawaySystem(argc, argv);
#endif
  testing::InitGoogleTest(&argc, argv);
  test_support::resetProcessStateBeforeEachCase();
  return RUN_ALL_TESTS();
}
