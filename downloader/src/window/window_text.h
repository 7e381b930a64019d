// The installer window's texts in its three languages. Plain data, no toolkit types: the
// window model picks a text with the current language; the view only draws what it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "controller/failure_code.h"
#include "failure_cause.h"
#include "install_report.h"

namespace window_text {

// 0 Simplified Chinese, 1 Traditional Chinese, 2 English (the language menu's tags).
enum class Language : int { SimplifiedChinese = 0, TraditionalChinese = 1, English = 2 };

// One text in the three languages.
struct Localized {
  const char* zhHans;
  const char* zhHant;
  const char* en;
};

bool isZh(Language language);
bool isTraditional(Language language);
// The English form unless Chinese, then the Traditional or the Simplified form.
std::string localized(Language language, const Localized& text);

// The texts the window shows; each names its role in the window.
extern const Localized kWindowTitle;
extern const Localized kNoteLine;
extern const Localized kFirstProgress;
extern const Localized kDownloading;
extern const Localized kVerifying;
extern const Localized kInstalling;
extern const Localized kPasswordRequest;
// What sudo asks with where lumora-install falls back to it.
extern const Localized kSudoPrompt;
extern const Localized kCompleted;
extern const Localized kRetry;
extern const Localized kAgreeText;
extern const Localized kLicenseText;
extern const Localized kLanguageTitle;
extern const Localized kInstallTitle;

// The status while another program holds the package manager's lock.
extern const Localized kWaitingForLock;
// A run stopped before the install step (Ctrl-C, the window closed during the download).
extern const Localized kRunCancelled;

// Names of the window's controls that show no text of their own, or not all of it, for
// screen readers.
extern const Localized kAccessibleLanguage;
extern const Localized kAccessibleProgress;
extern const Localized kAccessibleMinimize;
extern const Localized kAccessibleClose;

// The terminal front end's own: the labels of its failure lines, the answer to a declined
// agreement, and to a Ctrl-C once the installation runs.
extern const Localized kTerminalCauseLabel;
extern const Localized kTerminalFailureCodeLabel;
extern const Localized kTerminalAgreementNotAccepted;
extern const Localized kTerminalCannotInterrupt;
// "2 min left"; empty for an empty duration.
std::string timeLeftText(Language language, const std::string& duration);

// "Connection lost, resuming (attempt 3)": the download ladder begins another transfer.
std::string resumingText(Language language, int attempt);
// "512.0 KiB", "12.3 MiB", "1.0 GiB".
std::string sizeText(unsigned long long bytes);
// Why a run failed, as one line: the program's own words in the language, with a library's
// or server's message as it is. Empty for kind None. A cancelled run gives kRunCancelled; an
// install cause gives causeText's short sentence (empty for a dismissed prompt).
std::string failureCauseText(Language language, const FailureCause& cause);

// The window's Install Now or Retry while another Lumora run (lumora-install) holds the run
// lock; the English form is the text lumora-install prints in the same case.
extern const Localized kAnotherRunRunning;

// "Lumora needs 2 more packages from your software sources: a, b": `names` as the engine lists
// them, `count` how many (the English noun follows it).
std::string needsPackagesText(Language language, int count, const std::string& names);
// "Replacing the installed version 1.2.0".
std::string replacesText(Language language, const std::string& version);

// How much of a cause to say.
struct CauseForm {
  // The names, versions and architectures the report carries; without them the sentence is
  // short enough for a narrow place.
  bool withDetail = true;
  // The package manager's last lines are printed under the sentence.
  bool outputBelow = false;
};
// Why the install failed, as one sentence a person can act on. Empty for no cause and for a
// dismissed password prompt, which the failure text already names.
std::string causeText(Language language, const InstallReport& report, CauseForm form);

// The failure message for a failure code; Unknown, verification and installation failures
// share the generic message.
std::string failureText(Language language, FailureCode code);

// The entries of the language menu: the same three titles in every language.
const char* languageMenuTitle(Language language);

// "text  42%": the text, two spaces and the integer percent.
std::string withPercent(const std::string& text, int percent);
// "a  b": two texts joined by two spaces.
std::string joined(const std::string& first, const std::string& second);

// Length of UTF-8 text in UTF-16 code units: the unit the toolkit counts text ranges in.
// Malformed bytes count one unit each, as a decoder that replaces them would.
std::size_t utf16Length(const std::string& utf8);

}  // namespace window_text
