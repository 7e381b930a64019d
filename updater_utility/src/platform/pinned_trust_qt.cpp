#include "platform/pinned_trust_qt.h"

#include <QByteArray>

#include "net/pinned_trust.h"

namespace pinned_trust {

QList<QSslCertificate> qtCertificates() {
  const auto anchors = pinned();
  QList<QSslCertificate> certificates;
  for (const std::string& der : anchors->der()) {
    QSslCertificate certificate(QByteArray(der.data(), static_cast<qsizetype>(der.size())), QSsl::Der);
    // The whole bundle or nothing, as on the OpenSSL side.
    if (certificate.isNull()) return {};
    certificates.append(certificate);
  }
  return certificates;
}

}  // namespace pinned_trust
