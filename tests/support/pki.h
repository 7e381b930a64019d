// The development PKI that the build makes at configure time (build/pki): "<name>.pem" and
// "<name>.key" for the TLS CA and servers, the package-signing CA and signers.
#pragma once

#include <string>

namespace test_support {

inline std::string pkiFile(const std::string& name) { return std::string(LUMORA_PKI_DIR) + "/" + name; }

}  // namespace test_support
