/*
 * Runs a shell routine that reports on a package in tab-separated lines, and turns those lines and
 * its exit status into a Plan. The lines fill in the details, while the status alone decides
 * `made` and `cause`.
 */
#include "install/package_plan.h"

#include <sstream>

#include "install/process_helper.h"
#include "shell_programs.h"

namespace package_plan {
namespace {

// "word\tfirst\tsecond...": the fields of one line of the routine's output.
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  while (true) {
    const auto tab = line.find('\t', start);
    // Empty fields keep their place: "a\t\tb" gives "a", "", "b", and an empty line gives one
    // empty field, so `f[0]` in parse exists for every line.
    parts.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return parts;
    start = tab + 1;
  }
}

}  // namespace

Plan parse(const std::string& output, int status) {
  Plan plan;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const auto f = fields(line);
    const std::string& word = f[0];
    // Lines with an unknown word or too few fields are skipped; a repeated "package" line
    // overwrites the earlier one, whereas "extra" lines add up.
    if (word == "package" && f.size() >= 4) {
      plan.name = f[1];
      plan.version = f[2];
      plan.architecture = f[3];
    } else if (word == "installed" && f.size() >= 2) {
      plan.replacedVersion = f[1];
    } else if (word == "extra" && f.size() >= 3) {
      plan.extras.push_back(f[1] + " " + f[2]);
    } else if (word == "remove" && f.size() >= 2) {
      plan.removals.push_back(f[1]);
    } else if (word == "unmet" && f.size() >= 2) {
      plan.unmet.push_back(f[1]);
    } else if (word == "native" && f.size() >= 2) {
      plan.nativeArchitecture = f[1];
    }
  }
  switch (status) {
    case 0: plan.made = true; break;
    case 10: plan.made = true; plan.cause = InstallCause::Architecture; break;
    case 11: plan.made = true; plan.cause = InstallCause::Dependency; break;
    case 12: plan.made = true; plan.cause = InstallCause::Conflict; break;
    // Includes -1, a lost exit status; texts already read stay in the plan, so callers must check
    // `made` first.
    default: plan.made = false; break;
  }
  return plan;
}

Plan make(const std::string& installRoot, const std::string& packagePath) {
  process_helper::Options options;
  // After the program text, sh takes the next argument as $0, so installRoot is $1 and packagePath
  // $2.
  options.argv = {"/bin/sh", "-c", shell_programs::kPackagePlan, "lumora-package-plan", installRoot, packagePath};
  // Keeps error messages out of the text that parse reads.
  options.separateError = true;
  process_helper::Result result;
  if (!process_helper::run(options, result)) return Plan{};
  return parse(result.output, result.exitCode);
}

std::string joinedNames(const std::vector<std::string>& entries) {
  std::string text;
  for (const auto& entry : entries) {
    if (!text.empty()) text += ", ";
    // "libfoo 1.2" gives "libfoo"; without a space, find returns npos and the whole entry is kept.
    text += entry.substr(0, entry.find(' '));
  }
  return text;
}

}  // namespace package_plan
