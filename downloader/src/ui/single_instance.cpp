#include "ui/single_instance.h"

#include <unistd.h>

#include <QDir>
#include <QLocalSocket>

#include "install/run_lock.h"

namespace single_instance {

namespace {
constexpr int kConnectTimeoutMs = 1000;
const QByteArray kRaiseRequest = "raise\n";
}  // namespace

QString serverName() {
  // Other users cannot create entries in a private folder, so nobody can take the name first.
  std::string error;
  const std::string folder = run_lock::runFolder(error);
  if (folder.empty()) return {};
  const QString name = QStringLiteral("lumora-downloader-%1").arg(static_cast<qulonglong>(getuid()));
  return QDir(QString::fromStdString(folder)).filePath(name);
}

Guard::Guard(QString name) : name_(std::move(name)) {
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  connect(&server_, &QLocalServer::newConnection, this, &Guard::onNewConnection);
}

bool raiseRunningInstance(const QString& name) {
  if (name.isEmpty()) return false;
  QLocalSocket socket;
  socket.connectToServer(name);
  if (!socket.waitForConnected(kConnectTimeoutMs)) return false;
  socket.write(kRaiseRequest);
  socket.waitForBytesWritten(kConnectTimeoutMs);
  // Wait for the answer so the request is read before this process ends.
  socket.waitForReadyRead(kConnectTimeoutMs);
  socket.disconnectFromServer();
  return true;
}

bool Guard::claim() {
  if (raiseRunningInstance(name_)) return false;
  if (server_.listen(name_)) return true;
  if (server_.serverError() == QAbstractSocket::AddressInUseError) {
    // Someone may have started between the two steps; otherwise the socket is a crashed
    // instance's leftover.
    if (raiseRunningInstance(name_)) return false;
    QLocalServer::removeServer(name_);
    if (server_.listen(name_)) return true;
  }
  error_ = server_.errorString();
  return true;
}

void Guard::onNewConnection() {
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      while (socket->canReadLine()) {
        if (socket->readLine() == kRaiseRequest) {
          socket->write("ok\n");
          if (onRaiseRequested) onRaiseRequested();
        }
      }
    });
  }
}

}  // namespace single_instance
