/*
 * Lists the faults a soak run can draw, each with the one outcome that counts as a match. The
 * soak's main program picks rows by index from a seeded generator, so adding, removing or
 * reordering rows changes the sequence that a given seed repeats. It also tallies results by name,
 * so names must be unique, and its warm-up looks up "clean" and "package redirect:5" by name and
 * aborts if either is gone.
 */
#include "scenarios.h"

namespace soak {

// Results follow the download ladder: a fault that lasts for a few requests is outlasted by
// later attempts or rungs; one that lasts for every request fails the step it hits. The
// configuration request follows no redirects, and telemetry never decides a run.
const std::vector<Scenario>& scenarios() {
  // Rows with a null prefix set no server fault, so their fault and times go unused. The times
  // value can decide the result: status:500 on "/api/config/" for every request ends in
  // DOWNLOAD_URL_FAILED, but for 4 requests the run still installs. Rows that leave out the last
  // field get keepsPackage = false.
  static const std::vector<Scenario> table = {
      {"clean", nullptr, nullptr, 0, Extra::None, kInstalled},
      {"package status:404", "/packages/", "status:404", -1, Extra::None, "DOWNLOAD_FAILED"},
      {"package status:503 once", "/packages/", "status:503", 1, Extra::None, kInstalled},
      {"package wrong", "/packages/", "wrong", -1, Extra::None, "DOWNLOAD_FAILED"},
      {"package wrong once", "/packages/", "wrong", 1, Extra::None, kInstalled},
      {"package html once", "/packages/", "html", 1, Extra::None, kInstalled},
      {"package empty", "/packages/", "empty", -1, Extra::None, "DOWNLOAD_FAILED"},
      {"package close x3", "/packages/", "close", 3, Extra::None, kInstalled},
      {"package reset x3", "/packages/", "reset", 3, Extra::None, kInstalled},
      {"package stall once", "/packages/", "stall", 1, Extra::None, kInstalled},
      {"package badrecord", "/packages/", "badrecord", -1, Extra::None, "DOWNLOAD_FAILED"},
      {"package challenge:2", "/packages/", "challenge:2", -1, Extra::None, "DOWNLOAD_FAILED"},
      {"package redirect:4", "/packages/", "redirect:4", -1, Extra::None, kInstalled},
      {"package redirect:5", "/packages/", "redirect:5", -1, Extra::None, kInstalled},
      {"package chunked", "/packages/", "chunked", -1, Extra::None, kInstalled},
      {"package slow:300", "/packages/", "slow:300", -1, Extra::None, kInstalled},
      {"config status:500", "/api/config/", "status:500", -1, Extra::None, "DOWNLOAD_URL_FAILED"},
      {"config status:500 x4", "/api/config/", "status:500", 4, Extra::None, kInstalled},
      {"config primary status:503", "/api/config/primary", "status:503", -1, Extra::None, kInstalled},
      {"config empty", "/api/config/", "empty", -1, Extra::None, "DOWNLOAD_URL_FAILED"},
      {"config notjson", "/api/config/", "notjson", -1, Extra::None, "DOWNLOAD_URL_FAILED"},
      {"config reset", "/api/config/", "reset", -1, Extra::None, "DOWNLOAD_URL_FAILED"},
      {"config redirect", "/api/config/", "redirect", -1, Extra::None, "DOWNLOAD_URL_FAILED"},
      {"telemetry status:500", "/telemetry/", "status:500", -1, Extra::None, kInstalled},
      {"telemetry reset", "/telemetry/", "reset", -1, Extra::None, kInstalled},
      {"prompt dismissed, retried", nullptr, nullptr, 0, Extra::CancelThenRetry, kInstalled},
      {"elevation fails", nullptr, nullptr, 0, Extra::ElevationFails, "INSTALL_FAILED", true},
      {"signer not allowed", nullptr, nullptr, 0, Extra::SignerNotAllowed, "PACKAGE_VERIFICATION_FAILED"},
  };
  // The table is built on the first call and lives until the program ends, so callers may hold
  // references to its rows.
  return table;
}

}  // namespace soak
