// One running downloader per user. The first process listens on a local socket whose name
// carries the user id (in the user's private runtime directory when there is one); a later
// process finds it, asks it to raise its window and ends. GUI thread only.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <functional>

namespace single_instance {

// The socket of this user: $XDG_RUNTIME_DIR/lumora-downloader-<uid> when that directory
// exists, else "lumora-downloader-<uid>" in the temporary directory.
QString serverName();

class Guard : public QObject {
  Q_OBJECT

 public:
  explicit Guard(QString name = serverName());

  // Blocking, at most a few seconds. True when this process is the one to run: it now serves
  // the name (or could not, see error). False when another instance answered and was asked
  // to raise its window.
  bool claim();
  // Why serving failed; the program then runs without the single-instance rule.
  const QString& error() const { return error_; }

  // Called on the GUI thread when a later instance asks for the window.
  std::function<void()> onRaiseRequested;

 private:
  bool askRunningInstance();
  void onNewConnection();

  QString name_;
  QLocalServer server_;
  QString error_;
};

}  // namespace single_instance
