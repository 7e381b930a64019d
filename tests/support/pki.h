// The development PKI that the build makes at configure time (build/pki): "<name>.pem" and
// "<name>.key" for the TLS CA and servers, the package-signing CA and signers.
#pragma once

#include <string>

namespace test_support {

inline std::string pkiFile(const std::string& name) { return std::string(LUMORA_PKI_DIR) + "/" + name; }

// `pem` with two characters outside Base64 in the middle of its certificate text.
inline std::string damagedPem(std::string pem) {
  pem[pem.size() / 2] = '#';
  pem[pem.size() / 2 + 1] = '!';
  return pem;
}

}  // namespace test_support
