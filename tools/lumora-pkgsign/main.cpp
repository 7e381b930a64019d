/*
 * Passes the command line and the standard streams to pkgsign::run.
 */
#include <iostream>
#include <string>
#include <vector>

#include "pkgsign.h"

int main(int argc, char** argv) {
  return pkgsign::run(std::vector<std::string>(argv, argv + argc), std::cout, std::cerr);
}
