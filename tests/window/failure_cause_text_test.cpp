// The line under a failure text: every kind of cause in each language, with its facts in it;
// a library's words are quoted as they came.
#include <gtest/gtest.h>

#include "window/window_text.h"

namespace {

using window_text::Language;

// Checks the sentences that window_text builds from a FailureCause by comparing whole strings, so
// wording, punctuation and the facts inserted are all pinned. This helper sets the kind, the
// service and one fixed host; a test then adds the facts its kind prints, such as a status, a
// library code with its text, sizes or a folder. The first test runs a table of causes through
// English and, where a row has Chinese texts, through both Chinese scripts. The second covers the
// resuming line and the byte formatter.
FailureCause cause(FailureKind kind, FailureService service = FailureService::None) {
  FailureCause c;
  c.kind = kind;
  c.service = service;
  c.host = "cdn.example.com";
  return c;
}

TEST(FailureCauseText, EveryKindInEachLanguage) {
  FailureCause http = cause(FailureKind::HttpStatus, FailureService::Package);
  http.httpStatus = 404;
  FailureCause refused = cause(FailureKind::ConnectionRefused, FailureService::Configuration);
  FailureCause curl = cause(FailureKind::NetworkError);
  // NetworkError is one kind for two libraries: setting curlCode makes the sentence say "libcurl
  // 28", while setting qtCode below makes it say "Qt -1005".
  curl.curlCode = 28;
  curl.libraryText = "Timeout was reached";
  FailureCause qt = cause(FailureKind::NetworkError);
  qt.qtCode = -1005;
  qt.libraryText = "Connection closed";
  FailureCause size = cause(FailureKind::SizeMismatch);
  size.actualSize = 512;
  size.expectedSize = 65536;
  FailureCause room = cause(FailureKind::DiskSpace);
  room.folder = "/tmp";
  // The ULL suffix keeps the shift in 64 bits, since 2 << 30 does not fit a 32-bit int. The two
  // values must come out in different units: 2.0 GiB needed, 512.0 MiB free.
  room.neededBytes = 2ULL << 30;
  room.freeBytes = 512ULL << 20;
  FailureCause install = cause(FailureKind::Install);
  install.installCause = InstallCause::LockTimeout;
  FailureCause dismissed = cause(FailureKind::Install);
  dismissed.installCause = InstallCause::Dismissed;

  const struct {
    FailureCause cause;
    const char* zhHans;
    const char* zhHant;
    const char* en;
  } rows[] = {
      {http, "下载服务器（cdn.example.com）返回 HTTP 404", "下載伺服器（cdn.example.com）傳回 HTTP 404",
       "The download server (cdn.example.com) answered HTTP 404."},
      {refused, "配置服务（cdn.example.com）拒绝了连接", "設定服務（cdn.example.com）拒絕了連線",
       "The configuration service (cdn.example.com) refused the connection."},
      {curl, "网络错误（libcurl 28）：Timeout was reached", "網路錯誤（libcurl 28）：Timeout was reached",
       "Network error (libcurl 28): Timeout was reached"},
      {qt, "网络错误（Qt -1005）：Connection closed", "網路錯誤（Qt -1005）：Connection closed",
       "Network error (Qt -1005): Connection closed"},
      {cause(FailureKind::BadAnswer, FailureService::Configuration),
       "配置服务（cdn.example.com）的答复中没有可用的下载配置", "設定服務（cdn.example.com）的回覆中沒有可用的下載設定",
       "The configuration service (cdn.example.com) gave no usable download configuration."},
      {cause(FailureKind::ChallengePage, FailureService::Package),
       "下载服务器（cdn.example.com）发来的是人机验证页面，而不是安装包",
       "下載伺服器（cdn.example.com）傳來的是人機驗證頁面，而不是安裝包",
       "The download server (cdn.example.com) sent a bot check page instead of the package."},
      {size, "下载的文件有 512 字节，应为 65536 字节", "下載的檔案有 512 位元組，應為 65536 位元組",
       "The downloaded file has 512 bytes; 65536 were expected."},
      {cause(FailureKind::Md5Mismatch), "下载的文件大小正确，但 MD5 校验和不符", "下載的檔案大小正確，但 MD5 校驗和不符",
       "The downloaded file has the right size but the wrong MD5."},
      {cause(FailureKind::SignatureInvalid), "安装包的签名或签名者未通过验证", "安裝包的簽章或簽署者未通過驗證",
       "The package's signature or signer was not accepted."},
      {room, "/tmp 需要 2.0 GiB 可用空间，现有 512.0 MiB", "/tmp 需要 2.0 GiB 可用空間，目前有 512.0 MiB",
       "/tmp needs 2.0 GiB free; it has 512.0 MiB."},
      {cause(FailureKind::Cancelled), "已取消，未安装任何内容", "已取消，未安裝任何內容", "Cancelled. Nothing was installed."},
      {install, "", "", "Another installation kept the package manager busy too long. Try again when it is done."},
      {dismissed, "", "", ""},
      {cause(FailureKind::None), "", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.en);
    EXPECT_EQ(window_text::failureCauseText(Language::English, row.cause), row.en);
    // The skip needs an English text beside the empty Chinese one. Rows that are empty in all
    // three languages, Dismissed and None, go on and prove that the Chinese texts are empty too.
    if (row.zhHans[0] == '\0' && row.en[0] != '\0') continue;  // the install cause's own table covers these
    EXPECT_EQ(window_text::failureCauseText(Language::SimplifiedChinese, row.cause), row.zhHans);
    EXPECT_EQ(window_text::failureCauseText(Language::TraditionalChinese, row.cause), row.zhHant);
  }
}

TEST(FailureCauseText, ResumingAndSizes) {
  // The attempt number is printed as it is passed in, without an offset.
  EXPECT_EQ(window_text::resumingText(Language::English, 3), "Connection lost, resuming (attempt 3)");
  EXPECT_EQ(window_text::resumingText(Language::SimplifiedChinese, 2), "连接中断，正在继续（第 2 次尝试）");
  EXPECT_EQ(window_text::resumingText(Language::TraditionalChinese, 2), "連線中斷，正在繼續（第 2 次嘗試）");
  // KiB is the smallest unit, so even zero bytes are shown in it.
  EXPECT_EQ(window_text::sizeText(0), "0.0 KiB");
  // One decimal is kept: 1536 / 1024 = 1.5.
  EXPECT_EQ(window_text::sizeText(1536), "1.5 KiB");
  EXPECT_EQ(window_text::sizeText(3ULL << 20), "3.0 MiB");
  EXPECT_EQ(window_text::sizeText(5ULL << 30), "5.0 GiB");
}

}  // namespace
