#include "window/window_text.h"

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
