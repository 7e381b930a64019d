// AppDelegate: sets up the log, creates the downloader controller and the installer window,
// wires them together in both directions, decides whether the application may quit, and
// tears everything down at the end. GUI thread only, except the controller's callbacks (states,
// install notices and reports), which run on the controller's worker and hop to the GUI thread.
#pragma once

#include <sys/types.h>

#include <QObject>
#include <functional>
#include <memory>
#include <string>

#include "controller/DownloaderController.h"
#include "install/run_lock.h"
#include "ui/DownloaderWindowController.h"

class AppDelegate : public QObject {
  Q_OBJECT

 public:
  // Makes the one controller; the default makes a DownloaderController with its real engine.
  using ControllerFactory = std::function<DownloaderController*()>;

  explicit AppDelegate(ControllerFactory factory = {});
  ~AppDelegate() override;

  void applicationDidFinishLaunching();
  // False cancels the quit: the window does not allow closing while a run is in progress.
  bool applicationShouldTerminate();
  static bool applicationShouldTerminateAfterLastWindowClosed() { return true; }
  // Stops the controller (which reports a recorded manual exit), deletes it, closes the log.
  void applicationWillTerminate();

  DownloaderController* controller = nullptr;  // owned; deleted in applicationWillTerminate
  std::unique_ptr<DownloaderWindowController> windowController;

  // One run per user, shared with lumora-install, held for a run rather than for the window:
  // the program takes it before the log's set-up (which lets it go again), and the window's
  // Install Now or Retry takes it for its run, which lets it go when it fails. A window that is
  // not running therefore never blocks lumora-install; its request while another run holds
  // the lock shows the refusal instead of starting. The log file belongs to the lock's holder:
  // when another run has recreated it meanwhile, the window's next run sets up a log of its own.
  run_lock::RunLock runLock{run_lock::Holder::Window};
  // Where the lock lives; empty: the user's run folder (run_lock::runFolder).
  std::string runLockFolder;

 protected:
  // Every quit request of the application arrives as a Quit event on it.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Takes the run lock for a run or a retry; false after showing the window why not.
  bool beginRun();
  // The log file now on disk is the one this process set up.
  bool logIsOurs() const;
  void noteLog();
  // With the lock held: a fresh log of this process's own in the file's place.
  void takeLogBack();

  ControllerFactory factory_;
  dev_t logDevice_ = 0;
  ino_t logInode_ = 0;
};
