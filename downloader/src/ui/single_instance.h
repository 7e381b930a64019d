// One running window per user. The first process locks a file beside a local socket in the
// user's run folder (run_lock.h: the private runtime directory, else a private folder in /tmp)
// and listens on the socket; a later process finds the lock taken, asks the holder to raise its
// window and ends. GUI thread only.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <functional>

namespace single_instance {

// The socket of this user: "lumora-downloader-<uid>" in the user's run folder; empty when there
// is no such folder (serving then fails, and the program runs without the rule).
QString serverName();

// Blocking, at most a few seconds. Asks the window serving `name` to come to the front; false
// when nobody answers there.
bool raiseRunningInstance(const QString& name = serverName());

class Guard : public QObject {
  Q_OBJECT

 public:
  explicit Guard(QString name = serverName());
  ~Guard() override;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Blocking, at most a few seconds. True when this process is the one to run: it now serves
  // the name (or could not, see error). False when another instance answered and was asked
  // to raise its window. Two processes started together always leave one: the lock decides,
  // and the loser waits for the winner to serve.
  bool claim();
  // Why serving failed; the program then runs without the single-instance rule.
  const QString& error() const { return error_; }

  // Called on the GUI thread when a later instance asks for the window.
  std::function<void()> onRaiseRequested;

 private:
  void onNewConnection();

  bool takeLock();

  QString name_;
  int lockFd_ = -1;  // held for the life of the instance; the system lets it go on a crash
  QLocalServer server_;
  QString error_;
};

}  // namespace single_instance
