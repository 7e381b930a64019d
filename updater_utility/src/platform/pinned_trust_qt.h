// The pinned anchors for QtNetwork (see pinned_trust.h): the very certificates the OpenSSL
// contexts of the libcurl transfers get, handed over as DER. Built only with Qt.
#pragma once

#include <QList>
#include <QSslCertificate>

namespace pinned_trust {

// Empty when the bundle has no anchors. Thread-safe.
QList<QSslCertificate> qtCertificates();

}  // namespace pinned_trust
