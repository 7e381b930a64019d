// CTest runs every test case in a process of its own; a test program run directly
// (build/tests/test_xxx) runs them all in one. So that both give the same verdicts, every case
// starts from the state the program had when it started: its environment and working directory,
// no log set up, no settings replaced, no telemetry record yet, and the engine's own pauses,
// stall timeout, elevation program and lock wait.
#pragma once

namespace test_support {

// Puts the process-wide state back as a new process has it.
void resetProcessState();

// Notes the environment and working directory as they are now and has resetProcessState run
// before every test case. Call once in main, after InitGoogleTest.
void resetProcessStateBeforeEachCase();

}  // namespace test_support
