/*
 * Builds small Debian packages from recipes and makes them the source apt reads. A recipe becomes
 * a folder tree and then a .deb; the packages of one folder are indexed into a Packages file, a
 * source entry points at that folder, and apt-get update loads it, after which aptInstall can find
 * them. The functions that change apt's sources or install packages check insideThrowawaySystem
 * first, while buildDeb works in whatever folder it is given.
 */
#include "support/local_apt_source.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <system_error>

#include "install/process_helper.h"
#include "support/temp_dir.h"
#include "support/throwaway_system.h"

namespace fs = std::filesystem;

namespace test_support {
namespace {

void writeRandom(const fs::path& path, std::size_t bytes) {
  std::mt19937_64 random(std::random_device{}());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> block(1 << 17);
  while (bytes > 0) {
    for (auto& word : block) word = random();
    // The block is 2^17 words of 8 bytes, 1 MiB, and the last pass writes only what is left: 1024
    // bytes take one pass, 1.5 MiB a full block and then half of one. Zero bytes leave an empty
    // file.
    const std::size_t now = std::min(bytes, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(now));
    bytes -= now;
  }
}

// `argv` must not be empty: its first element is the program, the rest its arguments. True needs
// both a successful call and a status of 0.
bool run(const std::vector<std::string>& argv, std::string& output) {
  int status = -1;
  return process_helper::ExecuteProcessWithOutput(argv[0], {argv.begin() + 1, argv.end()}, output, status) &&
         status == 0;
}

void field(std::string& control, const char* name, const std::string& value) {
  if (!value.empty()) control += std::string(name) + ": " + value + "\n";
}

// dpkg-deb wants the tree's folders and scripts neither group- nor world-writable.
void writeScript(const fs::path& path, const std::string& body) {
  writeFile(path, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, fs::perms(0755));
}

void makeFolder(const fs::path& folder) {
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms(0755));
}

}  // namespace

std::string buildDeb(const fs::path& dir, const DebRecipe& recipe) {
  const fs::path tree = dir / (recipe.name + "_" + recipe.version + ".tree");
  fs::remove_all(tree);
  // Parents come before children, so each folder has its mode set explicitly, whatever the umask;
  // create_directories alone would leave a parent it made with default modes.
  for (const auto& folder : {tree, tree / "DEBIAN", tree / "opt", tree / "opt" / recipe.name}) makeFolder(folder);
  std::string control;
  field(control, "Package", recipe.name);
  field(control, "Version", recipe.version);
  field(control, "Architecture", recipe.architecture);
  field(control, "Maintainer", "Test <test@lumora.test>");
  field(control, "Depends", recipe.depends);
  field(control, "Conflicts", recipe.conflicts);
  field(control, "Breaks", recipe.breaks);
  field(control, "Description", "test package");
  writeFile(tree / "DEBIAN/control", control);
  if (!recipe.preinst.empty()) writeScript(tree / "DEBIAN/preinst", recipe.preinst);
  if (!recipe.postinst.empty()) writeScript(tree / "DEBIAN/postinst", recipe.postinst);
  if (!recipe.conffile.empty()) {
    makeFolder(tree / "etc");
    writeFile(tree / "etc" / (recipe.name + ".conf"), recipe.conffile);
    // dpkg treats a file as configuration only when it is listed here by its installed absolute
    // path: the name lumora-test gives /etc/lumora-test.conf.
    writeFile(tree / "DEBIAN/conffiles", "/etc/" + recipe.name + ".conf\n");
  }
  writeRandom(tree / "opt" / recipe.name / "payload", recipe.payloadBytes);
  const std::string path =
      (dir / (recipe.name + "_" + recipe.version + "_" + recipe.architecture + ".deb")).string();
  std::string output;
  const bool built = run({"/usr/bin/dpkg-deb", "--root-owner-group", "-Znone", "--build", tree.string(), path}, output);
  EXPECT_TRUE(built) << output;
  fs::remove_all(tree);
  return built ? path : std::string();
}

bool setAsideMachineSources() {
  if (!insideThrowawaySystem()) return false;
  std::error_code ec;
  fs::remove("/etc/apt/sources.list", ec);
  for (const auto& entry : fs::directory_iterator("/etc/apt/sources.list.d", ec)) fs::remove(entry.path(), ec);
  for (const auto& entry : fs::directory_iterator("/var/lib/apt/lists", ec)) {
    // The lock file stays, and so do subfolders, which are not regular files.
    if (entry.is_regular_file() && entry.path().filename() != "lock") fs::remove(entry.path(), ec);
  }
  return true;
}

bool makeLocalAptSource(const std::vector<DebRecipe>& packages) {
  if (!insideThrowawaySystem()) {
    ADD_FAILURE() << "a local package source is made only in a throwaway copy of the machine";
    return false;
  }
  const fs::path folder = kLocalSourceFolder;
  std::error_code ec;
  fs::remove_all(folder, ec);
  makeFolder(folder);
  for (const auto& recipe : packages) {
    if (buildDeb(folder, recipe).empty()) return false;
  }
  // The index on standard output, a count of the packages on standard error.
  process_helper::Options scan;
  // Run from inside the folder, the scan records paths relative to it, which fit the ./ of the
  // source entry written below; --multiversion keeps several versions of one package in the index.
  scan.argv = {"/usr/bin/env", "-C", folder.string(), "/usr/bin/dpkg-scanpackages", "--multiversion", ".",
               "/dev/null"};
  // Merged into the output, the count would end up in the Packages file.
  scan.separateError = true;
  process_helper::Result index;
  if (!process_helper::run(scan, index) || index.exitCode != 0) {
    ADD_FAILURE() << "dpkg-scanpackages failed: " << index.error;
    return false;
  }
  writeFile(folder / "Packages", index.output);
  setAsideMachineSources();
  writeFile("/etc/apt/sources.list.d/lumora-test.list", "deb [trusted=yes] file:" + folder.string() + " ./\n");
  std::string output;
  const bool updated = run({"/usr/bin/apt-get", "update", "-q"}, output);
  EXPECT_TRUE(updated) << output;
  return updated;
}

bool aptInstall(const std::vector<std::string>& names) {
  if (!insideThrowawaySystem()) {
    ADD_FAILURE() << "installs only in a throwaway copy of the machine";
    return false;
  }
  // After the -- no name can be taken for an option, and the noninteractive frontend keeps debconf
  // from asking questions.
  std::vector<std::string> argv = {"/usr/bin/env", "DEBIAN_FRONTEND=noninteractive", "/usr/bin/apt-get", "install",
                                   "-y", "-q", "--"};
  argv.insert(argv.end(), names.begin(), names.end());
  std::string output;
  const bool installed = run(argv, output);
  EXPECT_TRUE(installed) << output;
  return installed;
}

}  // namespace test_support
