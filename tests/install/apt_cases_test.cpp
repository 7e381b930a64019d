// Real packages of the kinds that break a bare dpkg install, each installed twice through the
// engine's install step (the package plan, then the real root program behind a stand-in for
// pkexec) into the throwaway copy, with a local package source made here. Each run must end
// with its cause as a value, ask for the password only when the package can be installed, and
// leave dpkg and apt consistent; a plan refusal is also the root program's own verdict. Last,
// packages that an earlier run left half-way.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "DownloaderUpdater.h"
#include "install/process_helper.h"
#include "install_support.h"
#include "support/local_apt_source.h"
#include "support/settings_override.h"
#include "support/temp_dir.h"
#include "support/throwaway_system.h"
#include "teach_report.h"

namespace {

using namespace install_test;
using macos_safe_process::InstallOutcome;
using test_support::DebRecipe;
using Event = std::pair<UpdateStatus, int>;

// The packages the local source offers: a dependency, a package in the way, and the earlier
// versions that the upgrade cases start from.
std::vector<DebRecipe> sourcePackages() {
  std::vector<DebRecipe> packages(5);
  packages[0].name = "lumora-helper";
  packages[1].name = "lumora-rival";
  packages[2].name = "lumora-up";
  packages[3].name = "lumora-conf";
  packages[3].conffile = "setting=1\n";
  packages[4].name = "lumora-down";
  packages[4].version = "2.0";
  return packages;
}

std::string nativeArchitecture() {
  std::string output;
  int status = -1;
  process_helper::ExecuteProcessWithOutput("/usr/bin/dpkg", {"--print-architecture"}, output, status);
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

// An architecture this system does not take.
std::string foreignArchitecture() { return nativeArchitecture() == "arm64" ? "amd64" : "arm64"; }

// The engine's install step for a package that is already verified: what the window and
// lumora-install run after the download.
class VerifiedPackageUpdater : public DownloaderUpdater {
 public:
  explicit VerifiedPackageUpdater(const Package& package) {
    verifiedPackagePath = package.path;
    downloadInfo.size = package.size;
    downloadInfo.md5 = package.md5;
    downloadInfo.subject = {"Lumora Demo Signer"};
  }
};

// What one run of the install step showed.
struct EngineRun {
  std::vector<Event> events;
  std::vector<InstallNotice> notices;
  InstallReport report;
  nlohmann::json extend;
  bool asked = false;  // the elevation program, which asks for the password, was started
};

EngineRun runInstallStep(const Package& package, const ElevationStandIn& standIn) {
  standIn.reset();
  // A record of this run alone, whose upload goes nowhere.
  test_settings::set(build_settings::Setting::TelemetryUrl, "");
  TeachReport::resetForTesting();
  EngineRun run;
  {
    VerifiedPackageUpdater updater(package);
    updater.statusCallback = [&](UpdateStatus status, int value) { run.events.emplace_back(status, value); };
    updater.installNoticeCallback = [&](const InstallNotice& notice) { run.notices.push_back(notice); };
    updater.InstallSetupPacket();
    run.report = updater.lastInstallReport();
  }
  // `extend` is written as the record is completed for its upload.
  TeachReport::getInstance()->reportLogFile("", false);
  const auto record = nlohmann::json::parse(TeachReport::getInstance()->serializedRecord());
  run.extend = nlohmann::json::parse(record["extend"].get<std::string>());
  run.asked = !standIn.token().empty();
  return run;
}

bool contains(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

struct AptCase {
  const char* name;
  // The package: lumora-case 1.0 of architecture all, which the row changes.
  void (*shape)(PackageRecipe&);
  // The stage: a package of the source installed first, what the user then wrote into its
  // config file, and whether it was then removed (its config files kept).
  const char* preinstalled;
  const char* userConffile;
  bool removedFirst;
  // The first run: its cause (None: installed), whether the plan refused it before the
  // password, the root program's status (its own verdict, also when the plan refused), the
  // version it replaced, and a text the cause shows (the plan's detail or the package
  // manager's last lines).
  InstallCause cause;
  bool planRefuses;
  int rootStatus;
  const char* replaced;
  const char* shown;
  // The package's state after each run ("" unknown to dpkg), and another package apt adds.
  const char* state;
  const char* added;
};

void PrintTo(const AptCase& c, std::ostream* out) { *out << c.name; }

const char kFailingPostinst[] = "echo 'lumora-case: the service cannot start' >&2\nexit 1";

void upgradeOf(PackageRecipe& p, const char* name) {
  p.name = name;
  p.version = "2.0";
}

const AptCase kCases[] = {
    {"MissingDependency", [](PackageRecipe& p) { p.depends = "lumora-absent"; }, "", "", false,
     InstallCause::Dependency, true, 71, "", "lumora-absent", "", ""},
    {"DependencyFromTheSource", [](PackageRecipe& p) { p.depends = "lumora-helper"; }, "", "", false,
     InstallCause::None, false, 0, "", "", "ii 1.0", "lumora-helper"},
    {"PostinstFailsOnAFreshInstall", [](PackageRecipe& p) { p.postinst = kFailingPostinst; }, "", "", false,
     InstallCause::MaintainerScript, false, 75, "", "the service cannot start", "", ""},
    // Left for the package manager to finish, and never removed: it was there before.
    {"PostinstFailsOnAnUpgrade",
     [](PackageRecipe& p) {
       upgradeOf(p, "lumora-up");
       p.postinst = kFailingPostinst;
     },
     "lumora-up", "", false, InstallCause::NeedsRepair, false, 79, "1.0", "the service cannot start", "iF 2.0", ""},
    {"ChangedConfigFileKeptOnUpgrade",
     [](PackageRecipe& p) {
       upgradeOf(p, "lumora-conf");
       p.conffile = "setting=2\n";
     },
     "lumora-conf", "setting=mine\n", false, InstallCause::None, false, 0, "1.0", "", "ii 2.0", ""},
    // What comes out again after a failed install is the package, not the user's settings.
    {"FailedInstallKeepsTheConfigFilesOfAnEarlierRemoval",
     [](PackageRecipe& p) {
       upgradeOf(p, "lumora-conf");
       p.conffile = "setting=2\n";
       p.postinst = kFailingPostinst;
     },
     "lumora-conf", "setting=mine\n", true, InstallCause::MaintainerScript, false, 75, "", "the service cannot start",
     "rc 2.0", ""},
    {"ConflictsWithAnInstalledPackage", [](PackageRecipe& p) { p.conflicts = "lumora-rival"; }, "lumora-rival", "",
     false, InstallCause::Conflict, true, 72, "", "lumora-rival", "", ""},
    {"BreaksAnInstalledPackage", [](PackageRecipe& p) { p.breaks = "lumora-rival"; }, "lumora-rival", "", false,
     InstallCause::Conflict, true, 72, "", "lumora-rival", "", ""},
    {"OtherArchitecture", [](PackageRecipe& p) { p.architecture = foreignArchitecture(); }, "", "", false,
     InstallCause::Architecture, true, 73, "", "", "", ""},
    {"Downgrade", [](PackageRecipe& p) { p.name = "lumora-down"; }, "lumora-down", "", false, InstallCause::None,
     false, 0, "2.0", "", "ii 1.0", ""},
    // A script's words never make a failure look like a dismissed password prompt.
    {"ScriptPrintsTheDismissalText", [](PackageRecipe& p) { p.postinst = "echo 'User canceled. (-128)'\nexit 1"; },
     "", "", false, InstallCause::MaintainerScript, false, 75, "", "User canceled. (-128)", "", ""},
};

// The version a run replaces when the package is in `state`: any state but not-installed and
// config-files.
std::string replacedFrom(const std::string& state) {
  if (state.size() < 4 || std::string("iHUFWt").find(state[1]) == std::string::npos) return {};
  return state.substr(3);
}

class AptCases : public testing::TestWithParam<AptCase> {
 protected:
  static void SetUpTestSuite() {
    if (test_support::insideThrowawaySystem()) sourceReady = test_support::makeLocalAptSource(sourcePackages());
  }
  void SetUp() override {
    LUMORA_SKIP_OUTSIDE_THROWAWAY_SYSTEM();
    ASSERT_TRUE(sourceReady);
  }
  void TearDown() override {
    if (!test_support::insideThrowawaySystem()) return;
    test_support::purgePackages({"lumora-case", "lumora-helper", "lumora-rival", "lumora-up", "lumora-conf", "lumora-down"});
  }
  // dpkg and apt as the run left them: nothing half-done, nothing apt must repair; or, for a
  // failed upgrade, the package waiting for the package manager to finish it.
  static void expectConsistent(const std::string& leftForRepair) {
    const std::string audit = test_support::dpkgAudit();
    if (leftForRepair.empty()) {
      EXPECT_EQ(audit, "");
    } else {
      EXPECT_NE(audit.find(leftForRepair), std::string::npos) << audit;
    }
    std::string check;
    EXPECT_TRUE(test_support::aptCheckPasses(&check)) << check;
  }
  static bool sourceReady;
  test_support::TempDir dir;
};

bool AptCases::sourceReady = false;

TEST_P(AptCases, EndWithTheirCauseAndLeaveTheSystemConsistent) {
  const AptCase& c = GetParam();
  PackageRecipe recipe = install_test::recipe("lumora-case");
  c.shape(recipe);
  const std::string& name = recipe.name;
  const fs::path conffile = "/etc/" + name + ".conf";
  if (*c.preinstalled) {
    ASSERT_TRUE(test_support::aptInstall({c.preinstalled}));
  }
  if (*c.userConffile) test_support::writeFile(conffile, c.userConffile);
  if (c.removedFirst) {
    std::string output;
    int status = -1;
    process_helper::ExecuteProcessWithOutput("/usr/bin/dpkg", {"--remove", c.preinstalled}, output, status);
    ASSERT_EQ(status, 0) << output;
  }
  const Package package = makeSignedPackage(dir.path(), recipe);
  ElevationStandIn standIn(dir.path());
  const std::string leftForRepair = c.cause == InstallCause::NeedsRepair ? name : "";

  for (const int run : {1, 2}) {
    SCOPED_TRACE("run " + std::to_string(run));
    const EngineRun result = runInstallStep(package, standIn);
    const bool installed = c.cause == InstallCause::None;
    // A second run finds the package as the first left it: installed again over itself, or
    // failing alike.
    const std::string replaced = run == 1 ? c.replaced : replacedFrom(c.state);

    EXPECT_EQ(result.asked, !c.planRefuses);
    const bool reachedInstalling =
        std::find(result.events.begin(), result.events.end(), Event{UpdateStatus::Installing, 95}) !=
        result.events.end();
    EXPECT_EQ(reachedInstalling, !c.planRefuses);
    ASSERT_FALSE(result.events.empty());
    const Event last = installed ? Event{UpdateStatus::Installing, 100} : Event{UpdateStatus::InstallFailed, 0};
    EXPECT_EQ(result.events.back(), last);
    EXPECT_EQ(result.report.cause, c.cause);
    EXPECT_EQ(result.report.rootStatus, installed || c.planRefuses ? -1 : c.rootStatus);
    if (!installed) {
      EXPECT_EQ(result.extend.value("install_cause", ""), installCauseName(c.cause));
      if (!c.planRefuses) {
        EXPECT_EQ(result.extend.value("install_root_status", -1), c.rootStatus);
      }
    }
    EXPECT_EQ(result.extend.value("install_replaced_version", ""), replaced);
    if (*c.shown) {
      EXPECT_TRUE(result.report.detail.find(c.shown) != std::string::npos || contains(result.report.lastLines, c.shown))
          << "detail: " << result.report.detail;
    }
    if (recipe.architecture != "all") {
      EXPECT_NE(result.report.detail.find(recipe.architecture), std::string::npos) << result.report.detail;
    }
    if (*c.added) {
      // Only the first run adds it; the second finds it installed.
      const bool noticed = std::any_of(result.notices.begin(), result.notices.end(), [&](const InstallNotice& n) {
        return n.kind == InstallNotice::Kind::NeedsPackages && n.count == 1 && n.text == c.added;
      });
      EXPECT_EQ(noticed, run == 1) << c.added;
      EXPECT_EQ(test_support::packageState(c.added), "ii 1.0");
    }
    EXPECT_EQ(test_support::packageState(name), c.state);
    if (*c.preinstalled && name != c.preinstalled) {
      EXPECT_EQ(test_support::packageState(c.preinstalled), "ii 1.0") << "a package in the way was removed";
    }
    if (*c.userConffile) {
      EXPECT_EQ(test_support::readFile(conffile), c.userConffile);
      if (installed) {
        EXPECT_EQ(test_support::readFile(conffile.string() + ".dpkg-dist"), recipe.conffile);
      }
    }
    expectConsistent(leftForRepair);
  }

  // The root program judges for itself what the plan refused: the system may have changed
  // between the plan and the password.
  if (c.planRefuses) {
    const auto result = macos_safe_process::installVerifiedPackage(package.path, package.size, package.md5,
                                                                   {"Lumora Demo Signer"}, nullptr);
    EXPECT_EQ(result.outcome, InstallOutcome::Failed);
    EXPECT_EQ(result.rootStatus, c.rootStatus) << result.errorText;
    EXPECT_EQ(result.cause, c.cause);
    EXPECT_EQ(test_support::packageState(name), c.state);
    expectConsistent(leftForRepair);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, AptCases, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<AptCase>& row) { return std::string(row.param.name); });

// A package that an earlier run left half-way, as dpkg records it: unpacked, configured with
// a script that failed, or unpacked by a dpkg killed before it could clear its "reinstall
// required" mark. The next run installs it, which apt alone cannot do over the same version
// and dpkg cannot configure while the mark stands.
struct HalfWayCase {
  const char* name;
  const char* dpkgAction;  // what left it there: --unpack, or --install
  bool postinstFailsOnce;
  bool killedMark;  // dpkg's mark of an interrupted unpack
  const char* stateBefore;
};

// The mark a dpkg killed at the wrong moment leaves, written into the status database of the
// throwaway system directly: no kill lands there on cue.
void markReinstallRequired(const std::string& name) {
  const fs::path status = "/var/lib/dpkg/status";
  std::string text = test_support::readFile(status);
  const std::size_t stanza = text.find("Package: " + name + "\n");
  ASSERT_NE(stanza, std::string::npos);
  const std::string unpacked = "Status: install ok unpacked";
  const std::size_t at = text.find(unpacked, stanza);
  ASSERT_NE(at, std::string::npos);
  text.replace(at, unpacked.size(), "Status: install reinstreq unpacked");
  test_support::writeFile(status, text);
}
void PrintTo(const HalfWayCase& c, std::ostream* out) { *out << c.name; }

class LeftHalfWay : public testing::TestWithParam<HalfWayCase> {
 protected:
  void SetUp() override { LUMORA_SKIP_OUTSIDE_THROWAWAY_SYSTEM(); }
  void TearDown() override {
    if (test_support::insideThrowawaySystem()) test_support::purgePackages({"lumora-case"});
  }
  test_support::TempDir dir;
};

TEST_P(LeftHalfWay, TheNextRunInstallsIt) {
  const HalfWayCase& c = GetParam();
  const fs::path once = dir / "postinst-failed-once";
  PackageRecipe halfWay = recipe("lumora-case");
  if (c.postinstFailsOnce) {
    halfWay.postinst = "[ -e '" + once.string() + "' ] && exit 0\n: > '" + once.string() + "'\nexit 1";
  }
  fs::create_directory(dir / "earlier");
  const std::string earlier = test_support::buildDeb(dir / "earlier", halfWay);
  std::string output;
  int status = -1;
  process_helper::ExecuteProcessWithOutput("/usr/bin/dpkg", {c.dpkgAction, earlier}, output, status);
  if (c.killedMark) markReinstallRequired("lumora-case");
  ASSERT_EQ(test_support::packageState("lumora-case"), c.stateBefore) << output;

  const Package package = makeSignedPackage(dir.path(), halfWay);
  const auto result = macos_safe_process::installVerifiedPackage(package.path, package.size, package.md5,
                                                                 {"Lumora Demo Signer"}, nullptr);
  EXPECT_EQ(result.outcome, InstallOutcome::Installed) << result.errorText;
  EXPECT_EQ(result.replacedVersion, "1.0");
  EXPECT_EQ(test_support::packageState("lumora-case"), "ii 1.0");
  EXPECT_EQ(test_support::dpkgAudit(), "");
  EXPECT_TRUE(test_support::aptCheckPasses());
}

INSTANTIATE_TEST_SUITE_P(Table, LeftHalfWay,
                         testing::Values(HalfWayCase{"Unpacked", "--unpack", false, false, "iU 1.0"},
                                         HalfWayCase{"HalfConfigured", "--install", true, false, "iF 1.0"},
                                         HalfWayCase{"UnpackedByAKilledDpkg", "--unpack", false, true, "iUR1.0"}),
                         [](const testing::TestParamInfo<HalfWayCase>& row) { return std::string(row.param.name); });

}  // namespace
