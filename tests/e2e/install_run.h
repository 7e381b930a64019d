// What the whole-run tests share: the demo package served by the dev server and installed into
// the throwaway copy of the machine the program runs in, downloads under a TMPDIR of the
// case's choosing, and a controller whose states are recorded in order.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "controller/DownloaderController.h"
#include "support/dev_server_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace e2e {

using State = std::tuple<DownloaderState, int, std::string>;

constexpr const char* kPackage = "lumora_1.0.0_all.deb";
// The demo package's program and folder, once installed.
constexpr const char* kInstalledProgram = "/opt/lumora/bin/lumora";
constexpr const char* kInstalledFolder = "/opt/lumora";

class InstallRun : public testing::Test {
 protected:
  // Skips the case outside a throwaway copy of the machine, the only place it may install.
  void SetUp() override;
  // Removes the demo package again, for the next case in the same copy.
  void TearDown() override;

  // Temporary folders, and so the download folder, go under `folder` until the case ends.
  void useTemporaryFolder(const std::filesystem::path& folder);
  // Waits for the run's final state and joins its worker.
  State waitForEnd();

  test_support::TempDir home;
  test_support::TempDir work;
  std::filesystem::path serveRoot = work / "serve";
  std::unique_ptr<test_support::TestServer> server;
  std::unique_ptr<DownloaderController> controller;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<State> states;

 private:
  std::optional<test_support::ScopedEnv> temporaryFolder_;
};

}  // namespace e2e
