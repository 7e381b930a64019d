#include "window/window_text.h"

#include <vector>

namespace window_text {

bool isZh(Language language) { return language != Language::English; }

bool isTraditional(Language language) { return language == Language::TraditionalChinese; }

std::string localized(Language language, const Localized& text) {
  if (!isZh(language)) return text.en;
  return isTraditional(language) ? text.zhHant : text.zhHans;
}

const Localized kWindowTitle{"Lumora 下载安装", "Lumora 下載安裝", "Lumora Download & Install"};
const Localized kNoteLine{"覆盖安装会退出 Lumora，安装完成将自启动",
                          "覆蓋安裝會退出 Lumora，安裝完成將自啟動",
                          "Overwrite installation will close Lumora. It will start automatically after setup."};
const Localized kFirstProgress{"正在下载，请稍等...  0%", "正在下載，請稍等...  0%",
                               "Downloading, please wait...  0%"};
const Localized kDownloading{"正在下载，请稍等...", "正在下載，請稍等...", "Downloading, please wait..."};
const Localized kVerifying{"正在校验，请稍等...", "正在校驗，請稍等...", "Verifying, please wait..."};
const Localized kInstalling{"正在安装，请稍等...", "正在安裝，請稍等...", "Installing, please wait..."};
// The one text that named the platform; here it asks for the user's own password.
const Localized kPasswordRequest{"需校验密码完成安装", "需驗證密碼以完成安裝",
                                 "Enter your password to complete installation"};
const Localized kSudoPrompt{"请输入您的密码以安装 Lumora（sudo）：", "請輸入您的密碼以安裝 Lumora（sudo）：",
                            "Enter your password to install Lumora (sudo): "};
const Localized kCompleted{"安装完成", "安裝完成", "Installation completed"};
const Localized kRetry{"\u21bb  重试", "\u21bb  重試", "\u21bb  Retry"};
const Localized kAgreeText{"我已阅读并同意", "我已閱讀並同意", "I have read and agree to"};
const Localized kLicenseText{"《用户隐私协议》", "《用戶隱私協議》", "User Privacy Agreement"};
const Localized kLanguageTitle{"简体中文", "繁體中文", "English"};
const Localized kInstallTitle{"立即安装", "立即安裝", "Install Now"};
const Localized kWaitingForLock{"正在等待其他安装任务完成...", "正在等待其他安裝作業完成...",
                                "Waiting for another installation to finish..."};

namespace {

const Localized kDownloadDiskSpace{"磁盘空间不足，无法保存安装包，请清理后重试",
                                   "磁碟空間不足，無法儲存安裝包，請清理後重試",
                                   "Not enough disk space to save the installer. Free up space and try again."};
const Localized kInstallDiskSpace{"安装目录磁盘空间不足，请清理后重试", "安裝目錄磁碟空間不足，請清理後重試",
                                  "Not enough disk space for installation. Free up space and try again."};
const Localized kNetwork{"下载失败，请检查网络后重试", "下載失敗，請檢查網路後重試",
                         "Download failed. Check your network and try again."};
const Localized kCancelled{"已取消安装，如需安装请重新运行", "已取消安裝，如需安裝請重新執行",
                           "Installation canceled. Run the downloader again to install."};
const Localized kAuthorizationUnavailable{
    "无法请求密码：缺少 pkexec 或身份验证代理，请改用 lumora-install",
    "無法要求密碼：缺少 pkexec 或身分驗證代理程式，請改用 lumora-install",
    "Cannot ask for your password: pkexec or its agent is missing. Use lumora-install."};
const Localized kGeneric{"下载安装失败，请重试", "下載安裝失敗，請重試",
                         "Download or installation failed. Please try again."};

}  // namespace

std::string failureText(Language language, FailureCode code) {
  switch (code) {
    case FailureCode::DownloadDiskSpaceInsufficient: return localized(language, kDownloadDiskSpace);
    case FailureCode::InstallDiskSpaceInsufficient: return localized(language, kInstallDiskSpace);
    case FailureCode::DownloadFailed:
    case FailureCode::DownloadUrlFailed: return localized(language, kNetwork);
    case FailureCode::UserCancelInstall: return localized(language, kCancelled);
    case FailureCode::InstallAuthorizationUnavailable: return localized(language, kAuthorizationUnavailable);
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
  InstallCause cause;
  Localized plain;
  Localized withFacts;
  Localized outputBelow;
};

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
  return nullptr;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The packages that apt's account names: "lumora : Depends: libfoo (>= 2) but it is not
// installable" says libfoo (>= 2). The detail is apt's accounts joined by "; ", or plain
// names joined by ", "; an account of another shape stays as it is.
std::string namedPackages(const std::string& detail) {
  std::vector<std::string> names;
  std::string::size_type start = 0;
  while (start <= detail.size()) {
    const auto end = detail.find("; ", start);
    std::string entry = detail.substr(start, end == std::string::npos ? std::string::npos : end - start);
    for (const char* relation : {"Depends: ", "Conflicts: ", "Breaks: "}) {
      const auto at = entry.find(relation);
      if (at == std::string::npos) continue;
      entry = entry.substr(at + std::char_traits<char>::length(relation));
      entry = entry.substr(0, entry.find(" but "));
      break;
    }
    entry = trimmed(entry);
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

// The text with "%1" and "%2" replaced in one pass, so a value holding a mark stays as it is.
std::string filledIn(const std::string& text, const std::string& first, const std::string& second = {}) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size() && (text[i + 1] == '1' || text[i + 1] == '2')) {
      out += text[i + 1] == '1' ? first : second;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The sentence with the report's facts; empty when the report lacks them.
std::string sentenceWithFacts(Language language, const CauseTexts& texts, const InstallReport& report) {
  if (!texts.withFacts.en) return {};
  const std::string sentence = localized(language, texts.withFacts);
  switch (report.cause) {
    case InstallCause::Architecture: {
      // "package / system"
      const auto slash = report.detail.find(" / ");
      if (slash == std::string::npos) return {};
      const std::string package = trimmed(report.detail.substr(0, slash));
      const std::string system = trimmed(report.detail.substr(slash + 3));
      if (package.empty() || system.empty()) return {};
      return filledIn(sentence, package, system);
    }
    case InstallCause::Unknown:
      return report.rootStatus < 0 ? std::string() : filledIn(sentence, std::to_string(report.rootStatus));
    default: {
      const std::string names = namedPackages(report.detail);
      return names.empty() ? std::string() : filledIn(sentence, names);
    }
  }
}

}  // namespace

std::string needsPackagesText(Language language, int count, const std::string& names) {
  const std::string n = std::to_string(count);
  const Localized text{"Lumora 还需要从您的软件源安装 %1 个软件包：%2", "Lumora 還需要從您的軟體來源安裝 %1 個套件：%2",
                       count == 1 ? "Lumora needs 1 more package from your software sources: %2"
                                  : "Lumora needs %1 more packages from your software sources: %2"};
  return filledIn(localized(language, text), n, names);
}

std::string replacesText(Language language, const std::string& version) {
  const Localized text{"将替换已安装的版本 %1", "將取代已安裝的版本 %1", "Replacing the installed version %1"};
  return filledIn(localized(language, text), version);
}

std::string causeText(Language language, const InstallReport& report, CauseForm form) {
  const CauseTexts* texts = causeTexts(report.cause);
  if (!texts) return {};
  if (form.outputBelow && texts->outputBelow.en) return localized(language, texts->outputBelow);
  if (form.withDetail) {
    const std::string full = sentenceWithFacts(language, *texts, report);
    if (!full.empty()) return full;
  }
  return localized(language, texts->plain);
}

const char* languageMenuTitle(Language language) {
  switch (language) {
    case Language::SimplifiedChinese: return kLanguageTitle.zhHans;
    case Language::TraditionalChinese: return kLanguageTitle.zhHant;
    case Language::English: return kLanguageTitle.en;
  }
  return kLanguageTitle.en;
}

std::string withPercent(const std::string& text, int percent) {
  return text + "  " + std::to_string(percent) + "%";
}

std::string joined(const std::string& first, const std::string& second) { return first + "  " + second; }

std::size_t utf16Length(const std::string& utf8) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    std::size_t length = 1;
    if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
    } else if (lead >= 0xE0) {
      length = 3;
    } else if (lead >= 0xC2 && lead < 0xE0) {
      length = 2;
    }
    bool wellFormed = i + length <= utf8.size();
    for (std::size_t k = 1; wellFormed && k < length; ++k) {
      wellFormed = (static_cast<unsigned char>(utf8[i + k]) & 0xC0) == 0x80;
    }
    if (!wellFormed || lead >= 0xF5 || (lead >= 0x80 && lead < 0xC2)) {
      units += 1;
      i += 1;
      continue;
    }
    units += length == 4 ? 2 : 1;  // beyond the basic plane: a surrogate pair
    i += length;
  }
  return units;
}

}  // namespace window_text
