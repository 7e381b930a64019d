#include "ui/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QThread>

#include "install/run_lock.h"

namespace single_instance {

namespace {
constexpr int kConnectTimeoutMs = 1000;
// How long a process that lost the lock waits for the winner, still starting, to serve.
constexpr int kHandOverMs = 10000;
constexpr int kHandOverRetryMs = 50;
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

Guard::~Guard() {
  server_.close();
  if (lockFd_ >= 0) close(lockFd_);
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

// The socket's own name cannot decide: between another process's bind and its listen the
// name exists but refuses, and looks like a crashed instance's leftover.
bool Guard::takeLock() {
  const QByteArray path = QFile::encodeName(name_ + QStringLiteral(".lock"));
  lockFd_ = open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (lockFd_ < 0) return true;  // no lock to be had: run, as without the socket
  if (flock(lockFd_, LOCK_EX | LOCK_NB) == 0) return true;
  close(lockFd_);
  lockFd_ = -1;
  return false;
}

bool Guard::claim() {
  if (!name_.isEmpty() && !takeLock()) {
    // The holder may still be starting: ask until it serves.
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < kHandOverMs) {
      if (raiseRunningInstance(name_)) return false;
      QThread::msleep(kHandOverRetryMs);
    }
    error_ = QStringLiteral("another instance holds the lock but does not answer");
    return true;
  }
  // A window from before the lock serves without holding it; it still comes first.
  if (raiseRunningInstance(name_)) return false;
  // Otherwise a socket already there is a crashed instance's leftover.
  if (!name_.isEmpty()) QLocalServer::removeServer(name_);
  if (!server_.listen(name_)) error_ = server_.errorString();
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
