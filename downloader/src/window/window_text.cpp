/*
 * Turns a language plus a failure code, install report, failure cause or number into the UTF-8
 * sentence that a front end shows. Fixed wording sits in constants with three translations;
 * `localized` picks one and `filledIn` puts the run's values into its numbered marks. Install
 * causes go through a table: `causeText` finds the row and chooses the most specific sentence the
 * report can support. `failureCauseText` words the other failures itself and hands install
 * failures to `causeText`. An empty result means there is nothing to say. No function changes
 * shared state, so calls need no order.
 */
#include "window/window_text.h"

#include <cstdio>
#include <vector>

namespace window_text {

// Tests for "not English", so a value outside the enum counts as Chinese, and `localized` then
// gives it the Simplified text.
bool isZh(Language language) { return language != Language::English; }

bool isTraditional(Language language) { return language == Language::TraditionalChinese; }

// The chosen member becomes a std::string, so it must not be null. Table sentences left as `{}`
// have no text; their users test `en` before calling this.
std::string localized(Language language, const Localized& text) {
  if (!isZh(language)) return text.en;
  return isTraditional(language) ? text.zhHant : text.zhHans;
}

const Localized kWindowTitle{"Lumora 下载安装", "Lumora 下載安裝", "Lumora Download & Install"};
const Localized kNoteLine{"覆盖安装会退出 Lumora，安装完成将自启动",
                          "覆蓋安裝會退出 Lumora，安裝完成將自啟動",
                          "Overwrite installation will close Lumora. It will start automatically after setup."};
// Must read the same as `withPercent` of the downloading text at 0, with two spaces before the
// number; otherwise the line would jump at the first progress update.
const Localized kFirstProgress{"正在下载，请稍等...  0%", "正在下載，請稍等...  0%",
                               "Downloading, please wait...  0%"};
// The stage texts carry no percent of their own, so `withPercent` can append one.
const Localized kDownloading{"正在下载，请稍等...", "正在下載，請稍等...", "Downloading, please wait..."};
const Localized kVerifying{"正在校验，请稍等...", "正在校驗，請稍等...", "Verifying, please wait..."};
const Localized kInstalling{"正在安装，请稍等...", "正在安裝，請稍等...", "Installing, please wait..."};
// The one text that named the platform; here it asks for the user's own password.
const Localized kPasswordRequest{"需校验密码完成安装", "需驗證密碼以完成安裝",
                                 "Enter your password to complete installation"};
const Localized kSudoPrompt{"请输入您的密码以安装 Lumora（sudo）：", "請輸入您的密碼以安裝 Lumora（sudo）：",
                            "Enter your password to install Lumora (sudo): "};
const Localized kCompleted{"安装完成", "安裝完成", "Installation completed"};
// U+21BB is a clockwise arrow: three bytes in UTF-8 but one UTF-16 unit, which matters to code
// that counts text ranges.
const Localized kRetry{"\u21bb  重试", "\u21bb  重試", "\u21bb  Retry"};
const Localized kAgreeText{"我已阅读并同意", "我已閱讀並同意", "I have read and agree to"};
const Localized kLicenseText{"《用户隐私协议》", "《用戶隱私協議》", "User Privacy Agreement"};
// Unlike the other texts, each member names its own language in that language. `languageMenuTitle`
// relies on this to label the menu the same way whatever language is current.
const Localized kLanguageTitle{"简体中文", "繁體中文", "English"};
const Localized kInstallTitle{"立即安装", "立即安裝", "Install Now"};
// The wording for a cause of kind Cancelled in `failureCauseText`; the failure code
// UserCancelInstall has a different sentence, which also says how to start again.
const Localized kRunCancelled{"已取消，未安装任何内容", "已取消，未安裝任何內容", "Cancelled. Nothing was installed."};
const Localized kAccessibleLanguage{"语言", "語言", "Language"};
const Localized kAccessibleProgress{"进度", "進度", "Progress"};
const Localized kAccessibleMinimize{"最小化", "最小化", "Minimize"};
const Localized kAccessibleClose{"关闭", "關閉", "Close"};
const Localized kTerminalCauseLabel{"原因: ", "原因: ", "Cause: "};
const Localized kTerminalFailureCodeLabel{"错误代码: ", "錯誤代碼: ", "Failure code: "};
const Localized kTerminalAgreementNotAccepted{
    "未接受协议，未安装任何内容。使用 --yes 可不经询问直接接受。", "未接受協議，未安裝任何內容。使用 --yes 可不經詢問直接接受。",
    "The agreement was not accepted; nothing was installed. --yes accepts it without asking."};
const Localized kTerminalCannotInterrupt{"正在安装，无法中断。", "正在安裝，無法中斷。",
                                         "The installation is in progress and cannot be interrupted."};
const Localized kWaitingForLock{"正在等待其他安装任务完成...", "正在等待其他安裝作業完成...",
                                "Waiting for another installation to finish..."};

namespace {

// The texts in this block are reached through `failureText` alone, so a new one also needs a case
// there.
const Localized kDownloadDiskSpace{"磁盘空间不足，无法保存安装包，请清理后重试",
                                   "磁碟空間不足，無法儲存安裝包，請清理後重試",
                                   "Not enough disk space to save the installer. Free up space and try again."};
const Localized kInstallDiskSpace{"安装目录磁盘空间不足，请清理后重试", "安裝目錄磁碟空間不足，請清理後重試",
                                  "Not enough disk space for installation. Free up space and try again."};
const Localized kNetwork{"下载失败，请检查网络后重试", "下載失敗，請檢查網路後重試",
                         "Download failed. Check your network and try again."};
const Localized kCancelled{"已取消安装，如需安装请重新运行", "已取消安裝，如需安裝請重新執行",
                           "Installation canceled. Run the downloader again to install."};
// Both front ends show it: it names what to install, never the other front end.
const Localized kAuthorizationUnavailable{"无法请求密码：请安装 polkit 身份验证代理或 sudo 后重试",
                                          "無法要求密碼：請安裝 polkit 身分驗證代理程式或 sudo 後重試",
                                          "Cannot ask for your password. Install a polkit agent or sudo."};
const Localized kGeneric{"下载安装失败，请重试", "下載安裝失敗，請重試",
                         "Download or installation failed. Please try again."};

}  // namespace

// Gives a sentence for every input, never an empty string. The switch has no default label, so a
// compiler that warns about unhandled enumerators will point here when a code is added; until it
// has a case, such a code gets the generic sentence.
std::string failureText(Language language, FailureCode code) {
  switch (code) {
    case FailureCode::DownloadDiskSpaceInsufficient: return localized(language, kDownloadDiskSpace);
    case FailureCode::InstallDiskSpaceInsufficient: return localized(language, kInstallDiskSpace);
    // Failing to get the address and failing to fetch the file share one text, since the advice to
    // the user is the same: check the network.
    case FailureCode::DownloadFailed:
    case FailureCode::DownloadUrlFailed: return localized(language, kNetwork);
    case FailureCode::UserCancelInstall: return localized(language, kCancelled);
    case FailureCode::InstallAuthorizationUnavailable: return localized(language, kAuthorizationUnavailable);
    // These codes have no wording of their own here and leave the switch for the generic sentence.
    // A more exact reason can come from `causeText` or `failureCauseText`.
    case FailureCode::PackageVerificationFailed:
    case FailureCode::InstallFailed:
    case FailureCode::Unknown: break;
  }
  return localized(language, kGeneric);
}

namespace {

// A cause's sentences: plain; with the report's facts filled in for "%1" and "%2" (none: the
// cause carries no facts); and, for the causes whose own words are the package manager's, the
// one that points at its output printed below.
struct CauseTexts {
  // The lookup key. `causeTexts` stops at the first match, so a second row for the same cause
  // would never be used.
  InstallCause cause;
  Localized plain;
  // A row that fills this in also needs its facts read in `sentenceWithFacts`, whose default
  // branch takes the report's detail as package names.
  Localized withFacts;
  Localized outputBelow;
};

// Rows are positional: cause, plain, facts, output below; keep the `{}` placeholders so that a
// later sentence does not slide into an earlier slot. Row order does not affect the lookup. The
// plain sentence must always be present, as it is the last resort of `causeText`, and a cause
// without a row yields an empty text.
const CauseTexts kCauseTexts[] = {
    {InstallCause::BadRequest,
     {"安装程序收到的请求不完整，请重新运行下载器", "安裝程式收到的要求不完整，請重新執行下載器",
      "The installer got an incomplete request. Run the downloader again."},
     {},
     {}},
    {InstallCause::SourceProblem,
     {"无法读取已下载的安装包，请重试", "無法讀取已下載的安裝包，請重試",
      "The downloaded package could not be read for installing. Try again."},
     {},
     {}},
    {InstallCause::SizeMismatch,
     {"安装包在校验后被改动（大小不符），未安装", "安裝包在校驗後被改動（大小不符），未安裝",
      "The package changed after it was checked (its size), so it was not installed."},
     {},
     {}},
    {InstallCause::Md5Mismatch,
     {"安装包在校验后被改动（校验和不符），未安装", "安裝包在校驗後被改動（校驗和不符），未安裝",
      "The package changed after it was checked (its MD5), so it was not installed."},
     {},
     {}},
    {InstallCause::SignatureInvalid,
     {"安装包的签名未通过验证，未安装", "安裝包的簽章未通過驗證，未安裝",
      "The package's signature did not verify, so it was not installed."},
     {},
     {}},
    {InstallCause::SignerNotAllowed,
     {"安装包的签名者不受信任，未安装", "安裝包的簽署者不受信任，未安裝",
      "The package's signer is not one Lumora trusts, so it was not installed."},
     {},
     {}},
    {InstallCause::Interrupted,
     {"安装程序在完成前被终止，请重试", "安裝程式在完成前被終止，請重試",
      "The installer was stopped before it finished. Try again."},
     {},
     {}},
    {InstallCause::Dependency,
     {"Lumora 需要的软件包在您的软件源中找不到", "Lumora 需要的套件在您的軟體來源中找不到",
      "Lumora needs a package your software sources do not have."},
     {"Lumora 需要的软件包在您的软件源中找不到：%1", "Lumora 需要的套件在您的軟體來源中找不到：%1",
      "Lumora needs a package your software sources do not have: %1"},
     {}},
    {InstallCause::Conflict,
     {"已安装的软件包与 Lumora 冲突", "已安裝的套件與 Lumora 衝突", "An installed package conflicts with Lumora."},
     {"已安装的软件包与 Lumora 冲突：%1", "已安裝的套件與 Lumora 衝突：%1",
      "An installed package conflicts with Lumora: %1"},
     {}},
    {InstallCause::Architecture,
     {"此安装包不适用于本机的系统架构", "此安裝包不適用於本機的系統架構",
      "This package is for another kind of computer."},
     {"此安装包适用于 %1 系统，本机为 %2", "此安裝包適用於 %1 系統，本機為 %2",
      "This package is for %1 systems; this computer is %2."},
     {}},
    {InstallCause::LockTimeout,
     {"其他安装任务长时间占用软件包管理器，请在其完成后重试", "其他安裝作業長時間佔用套件管理程式，請在其完成後重試",
      "Another installation kept the package manager busy too long. Try again when it is done."},
     {},
     {}},
    {InstallCause::MaintainerScript,
     {"安装包的配置脚本运行失败", "安裝包的設定指令碼執行失敗", "The package's setup script failed."},
     {},
     {"安装包的配置脚本运行失败，输出如下", "安裝包的設定指令碼執行失敗，輸出如下",
      "The package's setup script failed; its output is shown below."}},
    {InstallCause::ConfigFile,
     {"软件包管理器需要您确认一个您修改过的配置文件", "套件管理程式需要您確認一個您修改過的設定檔",
      "The package manager stopped to ask about a configuration file you changed."},
     {},
     {}},
    {InstallCause::DiskFull,
     {"安装时磁盘已满，请清理后重试", "安裝時磁碟已滿，請清理後重試",
      "The disk filled up while installing. Free up space and try again."},
     {},
     {}},
    {InstallCause::PackageManager,
     {"软件包管理器报告了错误", "套件管理程式回報了錯誤", "The package manager reported an error."},
     {},
     {"软件包管理器报告了错误，最后几行输出如下", "套件管理程式回報了錯誤，最後幾行輸出如下",
      "The package manager reported an error; its last lines are shown below."}},
    // The one command that finishes an upgrade the package manager left half-way.
    {InstallCause::NeedsRepair,
     {"更新中途停止，请运行以下命令修复：sudo dpkg --configure -a",
      "更新中途停止，請執行以下指令修復：sudo dpkg --configure -a",
      "The update stopped half-way. To repair it, run: sudo dpkg --configure -a"},
     {},
     {}},
    {InstallCause::ElevationFailed,
     {"无法获得管理员权限：密码验证程序运行失败", "無法取得管理員權限：密碼驗證程式執行失敗",
      "Could not get administrator rights: the password program failed."},
     {},
     {}},
    {InstallCause::NotAllowed,
     {"您的帐户无权安装软件，请由管理员安装 Lumora", "您的帳戶無權安裝軟體，請由管理員安裝 Lumora",
      "Your account may not install software. An administrator must install Lumora."},
     {},
     {}},
    {InstallCause::NoWayToAsk,
     {"此处无法请求密码：请在终端中运行 lumora-install，通过 ssh 时请使用 ssh -t",
      "此處無法要求密碼：請在終端機中執行 lumora-install，透過 ssh 時請使用 ssh -t",
      "Nothing here can ask for your password. Run lumora-install in a terminal; over ssh, use ssh -t."},
     {},
     {}},
    {InstallCause::PromptTimedOut,
     {"密码提示 5 分钟内无人回应，已取消", "密碼提示 5 分鐘內無人回應，已取消",
      "Nobody answered the password prompt within 5 minutes."},
     {},
     {}},
    {InstallCause::Unknown,
     {"安装程序因未知原因退出", "安裝程式因未知原因結束", "The installer stopped for a reason Lumora does not know."},
     {"安装程序以未知状态 %1 退出", "安裝程式以未知狀態 %1 結束",
      "The installer stopped with status %1, which Lumora does not know."},
     {}},
};

// None has no sentence, nor has a dismissed prompt: its failure text says it all.
const CauseTexts* causeTexts(InstallCause cause) {
  for (const auto& texts : kCauseTexts) {
    if (texts.cause == cause) return &texts;
  }
  // Null is a normal answer, not an error; `causeText` turns it into an empty string.
  return nullptr;
}

// Strips spaces only; tabs and line breaks stay. For "  a b " the first kept index is 2 and the
// last is 4, so 4 - 2 + 1 = 3 characters remain: "a b".
std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(' ');
  // Text that is empty or all spaces has to leave here, because substr throws when its start is
  // npos.
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The packages that apt's account names: "lumora : Depends: libfoo (>= 2) but it is not
// installable" says libfoo (>= 2). The detail is apt's accounts joined by "; ", or plain
// names joined by ", "; an account of another shape stays as it is.
std::string namedPackages(const std::string& detail) {
  // Names in order of first appearance, without repeats: "a; b; a" ends up as "a, b".
  std::vector<std::string> names;
  std::string::size_type start = 0;
  // `<=` admits start == size, which happens for an empty detail or one ending in "; ". substr is
  // valid at that position and gives an empty entry, which is dropped below.
  while (start <= detail.size()) {
    const auto end = detail.find("; ", start);
    std::string entry = detail.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The relations are tried in this order, and the first one found anywhere in the entry wins.
    // "PreDepends: " is matched too, through its ending.
    for (const char* relation : {"Depends: ", "Conflicts: ", "Breaks: "}) {
      const auto at = entry.find(relation);
      if (at == std::string::npos) continue;
      // In "lumora : Depends: libfoo (>= 2) but it is not installable" the relation starts at 9
      // and is 9 long, so the entry now begins at 18, with "libfoo".
      entry = entry.substr(at + std::char_traits<char>::length(relation));
      // Cuts apt's explanation. Without " but " find returns npos, and substr then keeps the whole
      // entry.
      entry = entry.substr(0, entry.find(" but "));
      break;
    }
    entry = trimmed(entry);
    // Starting from "empty" lets one flag reject both blank entries and repeats. Names already
    // joined by ", " count as a single entry, so repeats inside it are not noticed.
    bool seen = entry.empty();
    for (const auto& name : names) seen = seen || name == entry;
    if (!seen) names.push_back(entry);
    if (end == std::string::npos) break;
    start = end + 2;
  }
  std::string joined;
  for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
  return joined;
}

// The text with "%1", "%2" and "%3" replaced in one pass, so a value holding a mark stays as it is.
std::string filledIn(const std::string& text, const std::string& first, const std::string& second = {},
                     const std::string& third = {}) {
  // Marks may come in any order, repeat or be absent, and a mark without an argument becomes
  // nothing. Scanning bytes is fine for UTF-8, because '%' and the digits never occur inside a
  // multi-byte character.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bound check lets a '%' at the very end be copied as it is, like a '%' followed by
    // anything but 1 to 3.
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '3') {
      out += text[i + 1] == '1' ? first : text[i + 1] == '2' ? second : third;
      // Steps over the digit; the loop's own increment steps over the '%'.
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The sentence with the report's facts; empty when the report lacks them.
std::string sentenceWithFacts(Language language, const CauseTexts& texts, const InstallReport& report) {
  // `texts` must be the row of `report.cause`: the sentence comes from the row, but how the facts
  // are read depends on the report.
  if (!texts.withFacts.en) return {};
  const std::string sentence = localized(language, texts.withFacts);
  switch (report.cause) {
    case InstallCause::Architecture: {
      // "package / system"
      const auto slash = report.detail.find(" / ");
      if (slash == std::string::npos) return {};
      const std::string package = trimmed(report.detail.substr(0, slash));
      const std::string system = trimmed(report.detail.substr(slash + 3));
      // The sentence needs both names; with one missing, `causeText` falls back to the plain
      // sentence instead of showing a gap.
      if (package.empty() || system.empty()) return {};
      return filledIn(sentence, package, system);
    }
    case InstallCause::Unknown:
      // A negative status means that there is none to show; 0 and above are printed.
      return report.rootStatus < 0 ? std::string() : filledIn(sentence, std::to_string(report.rootStatus));
    // Serves the dependency and conflict rows. A detail of nothing but spaces and separators
    // yields no names and so no sentence.
    default: {
      const std::string names = namedPackages(report.detail);
      return names.empty() ? std::string() : filledIn(sentence, names);
    }
  }
}

}  // namespace

std::string needsPackagesText(Language language, int count, const std::string& names) {
  const std::string n = std::to_string(count);
  // Built per call because the English wording depends on the count. The singular has "1" written
  // in and no %1, so `filledIn` ignores the number there. With 2 and "a, b" it reads "Lumora needs
  // 2 more packages from your software sources: a, b".
  const Localized text{"Lumora 还需要从您的软件源安装 %1 个软件包：%2", "Lumora 還需要從您的軟體來源安裝 %1 個套件：%2",
                       count == 1 ? "Lumora needs 1 more package from your software sources: %2"
                                  : "Lumora needs %1 more packages from your software sources: %2"};
  return filledIn(localized(language, text), n, names);
}

std::string replacesText(Language language, const std::string& version) {
  const Localized text{"将替换已安装的版本 %1", "將取代已安裝的版本 %1", "Replacing the installed version %1"};
  return filledIn(localized(language, text), version);
}

// Tries the sentence pointing at the output, then the one with facts, then the plain one. The
// result is empty just for causes without a row, so a caller can test for empty to hide the line.
std::string causeText(Language language, const InstallReport& report, CauseForm form) {
  const CauseTexts* texts = causeTexts(report.cause);
  if (!texts) return {};
  // Asking for this form is harmless for causes that lack it; they go on to the other sentences.
  if (form.outputBelow && texts->outputBelow.en) return localized(language, texts->outputBelow);
  if (form.withDetail) {
    // An architecture report whose detail is "amd64" has no separator, so this comes back empty
    // and the plain sentence is used.
    const std::string full = sentenceWithFacts(language, *texts, report);
    if (!full.empty()) return full;
  }
  return localized(language, texts->plain);
}

std::string timeLeftText(Language language, const std::string& duration) {
  // Without a duration there is no estimate, and a bare "left" would make no sense.
  if (duration.empty()) return "";
  if (!isZh(language)) return duration + " left";
  // Chinese puts the word before the duration: "5 min" becomes "剩余 5 min", against "5 min left" in
  // English.
  return (isTraditional(language) ? "剩餘 " : "剩余 ") + duration;
}

std::string resumingText(Language language, int attempt) {
  const Localized text{"连接中断，正在继续（第 %1 次尝试）", "連線中斷，正在繼續（第 %1 次嘗試）",
                       "Connection lost, resuming (attempt %1)"};
  return filledIn(localized(language, text), std::to_string(attempt));
}

// Uses units of 1024. KiB is the smallest, so 512 gives "0.5 KiB" and 0 gives "0.0 KiB";
// 1610612736 gives "1.5 GiB".
std::string sizeText(unsigned long long bytes) {
  constexpr double kKiB = 1024.0;
  constexpr double kMiB = kKiB * 1024.0;
  constexpr double kGiB = kMiB * 1024.0;
  // Large enough for any 64-bit count: the maximum prints as "17179869184.0 GiB", 17 characters
  // plus the terminator.
  char text[32];
  const double value = static_cast<double>(bytes);
  if (value >= kGiB) {
    std::snprintf(text, sizeof text, "%.1f GiB", value / kGiB);
  } else if (value >= kMiB) {
    std::snprintf(text, sizeof text, "%.1f MiB", value / kMiB);
  } else {
    std::snprintf(text, sizeof text, "%.1f KiB", value / kKiB);
  }
  return text;
}

namespace {

// "the configuration service (host)" or "the download server (host)", at the start of a sentence.
std::string serviceName(Language language, const FailureCause& cause) {
  const Localized configuration{"配置服务", "設定服務", "The configuration service"};
  const Localized package{"下载服务器", "下載伺服器", "The download server"};
  // Any service other than Configuration is named as the download server.
  std::string name = localized(language, cause.service == FailureService::Configuration ? configuration : package);
  // Chinese uses full-width brackets without a space before them. With no host known the brackets
  // are left out altogether.
  if (!cause.host.empty()) name += isZh(language) ? "（" + cause.host + "）" : " (" + cause.host + ")";
  return name;
}

}  // namespace

// Each case fills its own sentence from the fields its kind needs and ignores the rest, so those
// fields must be set along with the kind. Empty for None, and for an install cause that has no
// sentence.
std::string failureCauseText(Language language, const FailureCause& cause) {
  switch (cause.kind) {
    case FailureKind::None: return {};
    case FailureKind::Cancelled: return localized(language, kRunCancelled);
    case FailureKind::HttpStatus: {
      const Localized text{"%1返回 HTTP %2", "%1傳回 HTTP %2", "%1 answered HTTP %2."};
      // With status 503 from the download server and no host, this reads "The download server
      // answered HTTP 503."
      return filledIn(localized(language, text), serviceName(language, cause), std::to_string(cause.httpStatus));
    }
    case FailureKind::ConnectionRefused: {
      const Localized text{"%1拒绝了连接", "%1拒絕了連線", "%1 refused the connection."};
      return filledIn(localized(language, text), serviceName(language, cause));
    }
    case FailureKind::NetworkError: {
      // The library's own words stay as they are.
      const Localized text{"网络错误（%1 %2）：%3", "網路錯誤（%1 %2）：%3", "Network error (%1 %2): %3"};
      // A nonzero Qt code takes precedence over the curl code. With qtCode 0 and curlCode 7 the
      // text starts "Network error (libcurl 7): ".
      const bool qt = cause.qtCode != 0;
      return filledIn(localized(language, text), qt ? "Qt" : "libcurl",
                      std::to_string(qt ? cause.qtCode : cause.curlCode), cause.libraryText);
    }
    case FailureKind::BadAnswer: {
      const Localized text{"%1的答复中没有可用的下载配置", "%1的回覆中沒有可用的下載設定",
                           "%1 gave no usable download configuration."};
      return filledIn(localized(language, text), serviceName(language, cause));
    }
    case FailureKind::ChallengePage: {
      const Localized text{"%1发来的是人机验证页面，而不是安装包", "%1傳來的是人機驗證頁面，而不是安裝包",
                           "%1 sent a bot check page instead of the package."};
      return filledIn(localized(language, text), serviceName(language, cause));
    }
    case FailureKind::SizeMismatch: {
      // Exact byte counts rather than `sizeText`, which would hide small differences: 5000000 and
      // 5000001 both round to "4.8 MiB".
      const Localized text{"下载的文件有 %1 字节，应为 %2 字节", "下載的檔案有 %1 位元組，應為 %2 位元組",
                           "The downloaded file has %1 bytes; %2 were expected."};
      return filledIn(localized(language, text), std::to_string(cause.actualSize), std::to_string(cause.expectedSize));
    }
    case FailureKind::Md5Mismatch: {
      // The sentence states that the size is right, so this kind fits only after the size
      // comparison has passed.
      const Localized text{"下载的文件大小正确，但 MD5 校验和不符", "下載的檔案大小正確，但 MD5 校驗和不符",
                           "The downloaded file has the right size but the wrong MD5."};
      return localized(language, text);
    }
    case FailureKind::SignatureInvalid: {
      const Localized text{"安装包的签名或签名者未通过验证", "安裝包的簽章或簽署者未通過驗證",
                           "The package's signature or signer was not accepted."};
      return localized(language, text);
    }
    case FailureKind::DiskSpace: {
      const Localized text{"%1 需要 %2 可用空间，现有 %3", "%1 需要 %2 可用空間，目前有 %3",
                           "%1 needs %2 free; it has %3."};
      // Order matters: folder, needed, free. With "/tmp", 2147483648 and 524288000 it reads "/tmp
      // needs 2.0 GiB free; it has 500.0 MiB."
      return filledIn(localized(language, text), cause.folder, sizeText(cause.neededBytes), sizeText(cause.freeBytes));
    }
    case FailureKind::Install: {
      // The failure cause hands over just the install cause, so this report has no detail or
      // status of its own. Turning `withDetail` off keeps a default status from being shown as if
      // it had been reported.
      InstallReport report;
      report.cause = cause.installCause;
      CauseForm form;
      form.withDetail = false;
      return causeText(language, report, form);
    }
  }
  return {};
}

// Returns a pointer to a string literal, valid for the whole run. Going through `localized` would
// not do: it returns a temporary string, and a pointer into that would dangle.
const char* languageMenuTitle(Language language) {
  switch (language) {
    case Language::SimplifiedChinese: return kLanguageTitle.zhHans;
    case Language::TraditionalChinese: return kLanguageTitle.zhHant;
    case Language::English: return kLanguageTitle.en;
  }
  return kLanguageTitle.en;
}

// The percent is printed as given, without clamping to 0..100.
std::string withPercent(const std::string& text, int percent) {
  return text + "  " + std::to_string(percent) + "%";
}

// The two spaces are added even when one side is empty, so check for an empty part before calling.
std::string joined(const std::string& first, const std::string& second) { return first + "  " + second; }

// Needed for colour spans, which count UTF-16 units while the texts are UTF-8. "A中😀" is 1 + 3 + 4
// = 8 bytes and 1 + 1 + 2 = 4 units. Malformed input does not stop the count.
std::size_t utf16Length(const std::string& utf8) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < utf8.size()) {
    // Plain char may be signed, and bytes from 0x80 up would then be negative and fail every
    // comparison below.
    const auto lead = static_cast<unsigned char>(utf8[i]);
    // Stays 1 for ASCII and also for 0x80 to 0xC1, which cannot start a character; the check after
    // the loop tells them apart.
    std::size_t length = 1;
    if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
    } else if (lead >= 0xE0) {
      length = 3;
    } else if (lead >= 0xC2 && lead < 0xE0) {
      length = 2;
    }
    // Comes before the continuation bytes are read, so a character cut off at the end of the
    // string never leads to a read past it.
    bool wellFormed = i + length <= utf8.size();
    for (std::size_t k = 1; wellFormed && k < length; ++k) {
      // Continuation bytes have the form 10xxxxxx; masking with 0xC0 keeps those top two bits.
      wellFormed = (static_cast<unsigned char>(utf8[i + k]) & 0xC0) == 0x80;
    }
    // Bytes from 0xF5 up took the three-byte branch above and are rejected here, whatever follows
    // them.
    if (!wellFormed || lead >= 0xF5 || (lead >= 0x80 && lead < 0xC2)) {
      units += 1;
      // Moves on by one byte, not by the expected length, so valid text after a bad byte is still
      // counted: 0xE4 followed by "A" gives 2 units.
      i += 1;
      continue;
    }
    units += length == 4 ? 2 : 1;  // beyond the basic plane: a surrogate pair
    i += length;
  }
  return units;
}

// No failure code leads to this text, so `failureText` never returns it.
const Localized kAnotherRunRunning{"另一个 Lumora 安装正在进行，请等它结束后重试",
                                  "另一個 Lumora 安裝正在進行，請等它結束後重試",
                                  "Another Lumora installation is running."};

}  // namespace window_text
