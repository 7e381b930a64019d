// The soak's table of faults: each one a fault of the development server's table on one path
// prefix (or a fault of the installation step), with the result a whole run must end in.
#pragma once

#include <string>
#include <vector>

namespace soak {

enum class Extra {
  None,
  CancelThenRetry,  // the password prompt is dismissed once; the retry is granted
  ElevationFails,   // the elevation program fails without running anything
  SignerNotAllowed, // the configuration allows a subject the package's signer does not have
};

struct Scenario {
  const char* name;
  const char* prefix;  // where the fault applies; null for none
  const char* fault;   // fault text (faults.h)
  int times;           // requests the fault lasts for; -1 for all of them
  Extra extra;
  const char* expected;  // "installed" or the failure code of the run
  // A failed installation keeps the package for a retry until the next run (or the
  // controller) goes; it must then be the one file in the download folder.
  bool keepsPackage = false;
};

const std::vector<Scenario>& scenarios();

inline constexpr const char* kInstalled = "installed";

}  // namespace soak
