// The plain name of a function, as every log line carries it, from the compiler's full
// signature: "bool AbstractUpdater::fileIntegrityVerification()" and any lambda inside it
// ("...::fileIntegrityVerification()::<lambda(int)>") both give "fileIntegrityVerification".
#pragma once

#include <string>
#include <string_view>

namespace velto_log {

// A name that is plain already comes back as it is; null gives "".
std::string plainFunctionName(const char* signature);

}  // namespace velto_log
