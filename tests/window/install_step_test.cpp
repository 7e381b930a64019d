// The install step's own account in the window model and its texts: the wait for the package
// manager's lock and its current action in the status line, the sentence of each cause, and
// the cause line under a failure text, in the three languages.
#include <gtest/gtest.h>

#include <set>

#include "window/WindowModel.h"

using namespace window_model;
using window_text::CauseForm;
using window_text::utf16Length;

namespace {

// Replaces font measurement by arithmetic: a UTF-16 unit is 0.55 of the point size wide, so 10
// units at 20 points measure 110 on any machine.
double fakeMeasure(const std::string& text, double pointSize) {
  return static_cast<double>(utf16Length(text)) * pointSize * 0.55;
}

// The progress page after the password was given, in a language.
WindowState installing(int language) {
  // Languages are 0 for Simplified Chinese, 1 for Traditional Chinese and 2 for English. The steps
  // follow a run: choosing the language, the install click, state 2 with the password request, and
  // state 3, in which the line shows installing at 96%. Each handler returns the new state, so the
  // results have to be chained.
  WindowState s = onLanguageSelected(initialState(fakeMeasure), language, fakeMeasure).state;
  s = onInstallClicked(s).state;
  return updateState(updateState(s, 2).state, 3).state;
}

InstallNotice notice(InstallNotice::Kind kind, const std::string& text = {}, int count = 0) {
  InstallNotice n;
  n.kind = kind;
  n.text = text;
  n.count = count;
  return n;
}

// A rootStatus of -1 means that no status is known; the sentence for an unknown cause then leaves
// the number out.
InstallReport report(InstallCause cause, const std::string& detail = {}, int rootStatus = -1) {
  InstallReport r;
  r.cause = cause;
  r.detail = detail;
  r.rootStatus = rootStatus;
  return r;
}

// The report has to come before onFinished, which turns it into the cause line of the failure
// page. `measure` is used for that last step only.
WindowState failedWith(const InstallReport& r, int language = 2, const TextMeasure& measure = fakeMeasure,
                       const char* code = "INSTALL_FAILED") {
  return onFinished(onInstallReport(installing(language), r).state, false, code, measure).state;
}

using K = InstallNotice::Kind;
using C = InstallCause;

}  // namespace

TEST(WindowInstallStep, TheLockWaitAndTheActionShowInTheStatus) {
  // Each row is a sequence of notices and the line it must leave. Waiting takes the line over and
  // drops the action, LockFree brings the normal text back, and a later action replaces an earlier
  // one. The "300" of the waiting notice does not appear in the text.
  const struct {
    const char* name;
    int language;
    std::vector<InstallNotice> notices;
    const char* status;
  } rows[] = {
      {"waiting", 2, {notice(K::WaitingForLock, "300")}, "Waiting for another installation to finish...  96%"},
      {"waiting, Simplified", 0, {notice(K::WaitingForLock, "300")}, "正在等待其他安装任务完成...  96%"},
      {"waiting, Traditional", 1, {notice(K::WaitingForLock, "300")}, "正在等待其他安裝作業完成...  96%"},
      {"the lock comes free", 2, {notice(K::WaitingForLock), notice(K::LockFree)}, "Installing, please wait...  96%"},
      {"an action",
       2,
       {notice(K::Action, "Unpacking lumora (amd64)")},
       "Installing, please wait...  96%  Unpacking lumora (amd64)"},
      {"the latest action",
       1,
       {notice(K::Action, "Unpacking lumora (amd64)"), notice(K::Action, "Configuring lumora (amd64)")},
       "正在安裝，請稍等...  96%  Configuring lumora (amd64)"},
      {"a wait drops the action",
       2,
       {notice(K::Action, "Unpacking lumora (amd64)"), notice(K::WaitingForLock)},
       "Waiting for another installation to finish...  96%"},
      {"notices for the terminal change nothing",
       2,
       {notice(K::NeedsPackages, "a, b", 2), notice(K::Replaces, "1.0")},
       "Installing, please wait...  96%"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WindowState s = installing(row.language);
    for (const auto& n : row.notices) s = onInstallNotice(s, n, fakeMeasure).state;
    EXPECT_EQ(s.statusText, row.status);
    EXPECT_TRUE(s.statusSpans.empty());
    EXPECT_EQ(s.statusColor, colors::kStatusNormal);
    // run_status::statusText gives the line without an action, so the flag must be set exactly
    // when one was added. In the waiting rows both texts are the same and the flag is off.
    EXPECT_EQ(s.statusHasAction, s.statusText != run_status::statusText(s.run, languageOf(s)));
  }
}

TEST(WindowInstallStep, NoticesKeepToTheRunAndItsStage) {
  const InstallNotice action = notice(K::Action, "Unpacking lumora (amd64)");
  // Before the authorization the password request keeps the line; state 3 brings the action.
  WindowState s = updateState(onInstallClicked(initialState(fakeMeasure)).state, 2).state;
  const std::string request = s.statusText;
  // The notice is kept in the run although the line does not change, so the step to state 3 can
  // show it without a second notice.
  s = onInstallNotice(s, action, fakeMeasure).state;
  EXPECT_EQ(s.statusText, request);
  EXPECT_EQ(updateState(s, 3).state.statusText, "正在安装，请稍等...  96%  Unpacking lumora (amd64)");
  // A failure page and the configuration page keep their texts.
  const WindowState failed = onFinished(installing(2), false, "INSTALL_FAILED", fakeMeasure).state;
  EXPECT_EQ(onInstallNotice(failed, action, fakeMeasure).state.statusText, failed.statusText);
  // On the configuration page the notice is dropped, not just hidden, or it could turn up in the
  // next run's status line.
  EXPECT_EQ(onInstallNotice(initialState(fakeMeasure), action, fakeMeasure).state.run.installAction, "");
  // A retry starts without the last attempt's account.
  WindowState waiting = onInstallNotice(installing(2), notice(K::WaitingForLock), fakeMeasure).state;
  // The state now holds both leftovers a retry must clear, the waiting flag and a report that has
  // a sentence.
  waiting = onInstallReport(waiting, report(C::LockTimeout)).state;
  const WindowState again = onRetryClicked(onFinished(waiting, false, "INSTALL_FAILED", fakeMeasure).state).state;
  EXPECT_FALSE(again.run.waitingForLock);
  EXPECT_EQ(again.run.installReport.cause, C::None);
  EXPECT_TRUE(again.causeHidden);
  EXPECT_EQ(updateState(updateState(again, 2).state, 3).state.statusText, "Installing, please wait...  96%");
}

TEST(WindowInstallStep, ALongActionIsCutToTheLine) {
  // 23 + 120 + 8 = 151 units, too many for the rest of the status line.
  const std::string longName = "Preparing to configure " + std::string(120, 'x') + " (amd64)";
  const WindowState s = onInstallNotice(installing(2), notice(K::Action, longName), fakeMeasure).state;
  ASSERT_TRUE(s.statusHasAction);
  // Only the shown text is cut; the run keeps the whole action.
  EXPECT_EQ(s.run.installAction, longName);
  EXPECT_EQ(s.statusText.rfind("Installing, please wait...  96%  Preparing to configure xx", 0), 0u) << s.statusText;
  // The ellipsis U+2026 takes three bytes in UTF-8, hence the 3 here and where `kept` is computed.
  EXPECT_EQ(s.statusText.substr(s.statusText.size() - 3), "\u2026");
  EXPECT_LE(fakeMeasure(s.statusText, fonts::kStatus), frames::kStatusFull.width);
  // Cut between characters, never inside one, whatever their lengths.
  std::string mixed;
  // One byte for the letter and three for the Chinese character: characters start at byte offsets
  // 0, 1, 4, 5, 8 and so on, so a cut made by counting bytes could end inside one.
  for (int i = 0; i < 60; ++i) mixed += "a配";
  const WindowState zh = onInstallNotice(installing(0), notice(K::Action, mixed), fakeMeasure).state;
  const std::string kept = zh.installActionShown.substr(0, zh.installActionShown.size() - 3);
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept, mixed.substr(0, kept.size()));
  // The first byte left out must start a character. UTF-8 continuation bytes have the form
  // 10xxxxxx and give 0x80 under the mask 0xC0; the Chinese character's first byte, 0xE9, gives
  // 0xC0.
  EXPECT_NE(static_cast<unsigned char>(mixed[kept.size()]) & 0xC0, 0x80);
  EXPECT_EQ(zh.installActionShown.substr(kept.size()), "\u2026");
}

TEST(WindowInstallStep, CauseSentences) {
  // A dependency's detail holds entries separated by semicolons. The sentence keeps the package
  // names with their version limits and drops repeats: the three entries of the first row, two of
  // them for libfoo (>= 2), give libfoo and libbar. A detail that is already a list of names, as
  // in the first conflict row, is used as it stands.
  const struct {
    InstallReport report;
    // The first flag asks for the detail in the sentence, the second for a mention that the output
    // is shown below. The lock timeout gives no such mention even with the flag set.
    CauseForm form;
    int language;
    // An architecture detail reads "package / computer"; without its first half the sentence names
    // neither. The status is quoted for Unknown, while the 67 of the MD5 row does not appear.
    // Dismissed and None have no sentence.
    const char* text;
  } rows[] = {
      {report(C::Dependency,
              "lumora : Depends: libfoo (>= 2) but it is not installable; lumora : Depends: libbar but "
              "it is not going to be installed; Depends: libfoo (>= 2) but it is not installable"),
       {},
       2,
       "Lumora needs a package your software sources do not have: libfoo (>= 2), libbar"},
      {report(C::Dependency, "lumora : Depends: libfoo but it is not installable"),
       {},
       0,
       "Lumora 需要的软件包在您的软件源中找不到：libfoo"},
      {report(C::Dependency, "lumora : Depends: libfoo but it is not installable"),
       {false, false},
       2,
       "Lumora needs a package your software sources do not have."},
      {report(C::Dependency), {}, 1, "Lumora 需要的套件在您的軟體來源中找不到"},
      {report(C::Conflict, "old-lumora, lumora-beta"),
       {},
       2,
       "An installed package conflicts with Lumora: old-lumora, lumora-beta"},
      {report(C::Conflict, "lumora : Breaks: old-lumora (< 2) but 1.0 is to be installed"),
       {},
       1,
       "已安裝的套件與 Lumora 衝突：old-lumora (< 2)"},
      {report(C::Architecture, "arm64 / amd64"), {}, 2, "This package is for arm64 systems; this computer is amd64."},
      {report(C::Architecture, "arm64 / amd64"), {}, 0, "此安装包适用于 arm64 系统，本机为 amd64"},
      {report(C::Architecture, " / amd64"), {}, 2, "This package is for another kind of computer."},
      {report(C::MaintainerScript), {}, 2, "The package's setup script failed."},
      {report(C::MaintainerScript), {true, true}, 2, "The package's setup script failed; its output is shown below."},
      {report(C::PackageManager), {true, true}, 0, "软件包管理器报告了错误，最后几行输出如下"},
      {report(C::LockTimeout),
       {true, true},
       2,
       "Another installation kept the package manager busy too long. Try again when it is done."},
      {report(C::NeedsRepair), {}, 2, "The update stopped half-way. To repair it, run: sudo dpkg --configure -a"},
      {report(C::NeedsRepair), {}, 1, "更新中途停止，請執行以下指令修復：sudo dpkg --configure -a"},
      {report(C::Md5Mismatch, {}, 67),
       {},
       2,
       "The package changed after it was checked (its MD5), so it was not installed."},
      {report(C::Unknown, {}, 3), {}, 2, "The installer stopped with status 3, which Lumora does not know."},
      {report(C::Unknown), {}, 2, "The installer stopped for a reason Lumora does not know."},
      {report(C::Unknown, {}, 9), {}, 0, "安装程序以未知状态 9 退出"},
      {report(C::Dismissed), {}, 2, ""},
      {report(C::None), {}, 2, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(installCauseName(row.report.cause)) + " " + std::to_string(row.language));
    EXPECT_EQ(window_text::causeText(static_cast<window_text::Language>(row.language), row.report, row.form), row.text);
  }
}

// Every cause a person can act on has a sentence of its own in each language, and a value in
// a name does not turn into another fact.
TEST(WindowInstallStep, EveryCauseHasItsOwnSentence) {
  for (int language = 0; language < 3; ++language) {
    SCOPED_TRACE(language);
    // insert reports a repeat through `second`, so two causes with the same sentence fail. The set
    // is new for each language.
    std::set<std::string> seen;
    // Goes through the enumerators by number, which needs them to be consecutive from BadRequest
    // to Unknown. A cause added between the two is tested without a change here; one placed
    // outside is not.
    for (int value = static_cast<int>(C::BadRequest); value <= static_cast<int>(C::Unknown); ++value) {
      const auto cause = static_cast<C>(value);
      if (cause == C::Dismissed) continue;
      const std::string text =
          window_text::causeText(static_cast<window_text::Language>(language), report(cause), CauseForm{false, false});
      EXPECT_FALSE(text.empty()) << installCauseName(cause);
      EXPECT_TRUE(seen.insert(text).second) << text;
    }
  }
  // The detail contains text shaped like numbered placeholders, which has to come out as written.
  EXPECT_EQ(window_text::causeText(window_text::Language::English, report(C::Conflict, "a%1b, %2"), {}),
            "An installed package conflicts with Lumora: a%1b, %2");
}

TEST(WindowInstallStep, PackagesNeededAndTheVersionReplaced) {
  // `count` and `names` are passed separately, so a row has to keep them in step. English changes
  // its wording between 1 package and 2 packages.
  const struct {
    int language;
    int count;
    const char* names;
    const char* text;
  } rows[] = {
      {2, 2, "libfoo, libbar", "Lumora needs 2 more packages from your software sources: libfoo, libbar"},
      {2, 1, "libfoo", "Lumora needs 1 more package from your software sources: libfoo"},
      {0, 2, "libfoo, libbar", "Lumora 还需要从您的软件源安装 2 个软件包：libfoo, libbar"},
      {1, 1, "libfoo", "Lumora 還需要從您的軟體來源安裝 1 個套件：libfoo"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(window_text::needsPackagesText(static_cast<window_text::Language>(row.language), row.count, row.names),
              row.text);
  }
  EXPECT_EQ(window_text::replacesText(window_text::Language::English, "1.2.0"),
            "Replacing the installed version 1.2.0");
  EXPECT_EQ(window_text::replacesText(window_text::Language::SimplifiedChinese, "1.2.0"), "将替换已安装的版本 1.2.0");
  EXPECT_EQ(window_text::replacesText(window_text::Language::TraditionalChinese, "1.2.0"), "將取代已安裝的版本 1.2.0");
}

TEST(WindowInstallStep, TheCauseLineUnderTheFailureText) {
  const InstallReport dependency = report(C::Dependency, "lumora : Depends: libfoo but it is not installable");
  // The table keeps pointers into this string and the next, so both have to outlive it.
  const std::string full = "Lumora needs a package your software sources do not have: libfoo";
  const std::string shortForm = "Lumora needs a package your software sources do not have.";
  // A measure under which texts beyond a length take the whole window.
  const auto upTo = [](std::size_t units) -> TextMeasure {
    // `units` is captured by value because the measure outlives the call to upTo. The short form
    // has 57 units and passes a limit of 57, while the full sentence with 64 measures 1000 and
    // does not fit. Both are ASCII, so size() equals their UTF-16 length.
    return [units](const std::string& text, double size) {
      return utf16Length(text) > units ? 1000.0 : fakeMeasure(text, size);
    };
  };
  const struct {
    const char* name;
    InstallReport report;
    int language;
    TextMeasure measure;
    const char* line;
    // Holds the whole sentence even when only the short form, or nothing, fits on the line.
    const char* description;
  } rows[] = {
      {"the whole sentence fits", dependency, 2, fakeMeasure, full.c_str(), full.c_str()},
      {"only the short form fits", dependency, 2, upTo(shortForm.size()), shortForm.c_str(), full.c_str()},
      {"nothing fits", dependency, 2, upTo(10), "", full.c_str()},
      {"Simplified", report(C::DiskFull), 0, fakeMeasure, "安装时磁盘已满，请清理后重试",
       "安装时磁盘已满，请清理后重试"},
      {"Traditional", report(C::SignatureInvalid, {}, 68), 1, fakeMeasure, "安裝包的簽章未通過驗證，未安裝",
       "安裝包的簽章未通過驗證，未安裝"},
      {"no report", report(C::None), 2, fakeMeasure, "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const WindowState s = failedWith(row.report, row.language, row.measure);
    // The failure text stays as it was.
    EXPECT_EQ(s.statusText, window_text::failureText(languageOf(s), FailureCode::InstallFailed));
    // A failure text that wraps makes its own frame taller, but the cause line keeps its place, as
    // the check of causeFrame shows.
    Rect frame = frames::kStatusFailure;
    if (s.statusWraps) frame.height = frames::kStatusTwoLinesHeight;  // a measure that finds it too wide
    EXPECT_EQ(s.statusFrame, frame);
    EXPECT_EQ(s.causeLine, row.line);
    EXPECT_EQ(s.causeHidden, std::string(row.line).empty());
    EXPECT_EQ(s.causeDescription, row.description);
    EXPECT_EQ(s.causeFrame, frames::kCauseLine);
  }
  // Below the progress bar and within the failure text's width.
  EXPECT_LE(frames::kCauseLine.y + frames::kCauseLine.height, frames::kProgressBar.y);
  EXPECT_EQ(frames::kCauseLine.x, frames::kStatusFailure.x);
  EXPECT_EQ(frames::kCauseLine.width, frames::kStatusFailure.width);
  // A report outside a run is no report of this one.
  const WindowState idle = onInstallReport(initialState(fakeMeasure), report(C::NeedsRepair)).state;
  // NeedsRepair has a sentence, so a hidden line here means that the report was dropped and not
  // that it had nothing to say.
  EXPECT_TRUE(onFinished(idle, false, "INSTALL_FAILED", fakeMeasure).state.causeHidden);
}

// A failure before the install step has no cause line, but a reader hears why it failed; the
// install step's own cause, where there is one, comes first.
TEST(WindowInstallStep, TheEngineCauseIsTheFailureTextsDescription) {
  FailureCause http;
  http.stage = FailureStage::Download;
  http.kind = FailureKind::HttpStatus;
  http.service = FailureService::Package;
  http.host = "cdn.example";
  http.httpStatus = 404;
  FailureCause install;
  install.stage = FailureStage::Install;
  install.kind = FailureKind::Install;
  install.installCause = C::Dependency;
  for (int language : {0, 1, 2}) {
    SCOPED_TRACE(language);
    const Language lang = static_cast<Language>(language);
    WindowState s = onFailureCause(installing(language), http).state;
    s = onFinished(s, false, "DOWNLOAD_FAILED", fakeMeasure).state;
    // Without this check the next comparison would also pass if both texts were empty.
    EXPECT_FALSE(window_text::failureCauseText(lang, http).empty());
    EXPECT_EQ(s.causeDescription, window_text::failureCauseText(lang, http));
    // The engine's cause goes into the description alone; the visible line is left to install
    // reports.
    EXPECT_TRUE(s.causeHidden);

    const WindowState withReport = failedWith(report(C::Dependency, "libfoo (>= 2)"), language);
    // This run has both an engine cause and a report. Its description must equal that of
    // `withReport`, which had the report alone, so the engine's cause neither replaces nor extends
    // it.
    WindowState both = onInstallReport(onFailureCause(installing(language), install).state,
                                       report(C::Dependency, "libfoo (>= 2)")).state;
    both = onFinished(both, false, "INSTALL_FAILED", fakeMeasure).state;
    EXPECT_EQ(both.causeDescription, withReport.causeDescription);
  }
  // A cause outside a run is no cause of this one.
  const WindowState idle = onFailureCause(initialState(fakeMeasure), http).state;
  // The same cause and failure code gave a description inside a run, so an empty one here shows
  // that the cause was ignored while idle.
  EXPECT_TRUE(onFinished(idle, false, "DOWNLOAD_FAILED", fakeMeasure).state.causeDescription.empty());
}
