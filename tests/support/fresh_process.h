// The log is set up once per process. CTest runs every test case in a process of its own; a
// test program run directly (build/tests/test_xxx) runs its first such case in place and
// each later one again, alone, in a fresh child of the same program, so both ways give the
// same verdicts. Start such a case with LUMORA_IN_FRESH_PROCESS().
#pragma once

namespace test_support {

// True when the current case has just run in a child (its verdict is recorded here), so the
// caller must return at once; false when the case is to run in this process.
bool ranInFreshProcess();

}  // namespace test_support

#define LUMORA_IN_FRESH_PROCESS()                     \
  do {                                                \
    if (::test_support::ranInFreshProcess()) return; \
  } while (0)
