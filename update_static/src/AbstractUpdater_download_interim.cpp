#include "AbstractUpdater.h"

#include "logger.h"

// Interim: the download ladder arrives with the transports.
bool AbstractUpdater::downloadWithRetry(const std::vector<std::string>&, unsigned long long, const std::string&,
                                        bool) {
  VLOG_ERROR("download ladder not available in this build");
  return false;
}
