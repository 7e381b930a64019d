// AppDelegate: sets up the log, creates the downloader controller and the installer window,
// wires them together in both directions, decides whether the application may quit, and
// tears everything down at the end. GUI thread only, except the controller's callbacks (states,
// install notices and reports), which run on the controller's worker and hop to the GUI thread.
#pragma once

#include <QObject>
#include <functional>
#include <memory>

#include "controller/DownloaderController.h"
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

 protected:
  // Every quit request of the application arrives as a Quit event on it.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  ControllerFactory factory_;
};
