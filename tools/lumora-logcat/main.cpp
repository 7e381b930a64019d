/*
 * Runs logcat::run on the standard streams with LUMORA_LOG_KEY and returns its status.
 */
#include <cstdlib>
#include <iostream>

#include "logcat.h"

int main(int argc, char** argv) {
  // Must come before any input or output on the standard streams; it drops their synchronization
  // with C stdio, which speeds up long logs.
  std::ios::sync_with_stdio(false);
  return logcat::run(argc, argv, std::cin, std::cout, std::cerr, std::getenv("LUMORA_LOG_KEY"));
}
