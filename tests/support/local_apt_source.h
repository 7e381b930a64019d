// Debian packages made at test time with dpkg-deb, and a package source of a throwaway copy of
// the machine that holds only such packages: the machine's own sources are set aside, so what
// apt can fetch is exactly what the test made.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

// One package. Fields left empty are left out of the control file.
struct DebRecipe {
  std::string name = "lumora-test";
  std::string version = "1.0";
  std::string architecture = "all";
  std::string depends;
  std::string conflicts;
  std::string breaks;
  // Bodies of /bin/sh maintainer scripts (the "#!/bin/sh" line is added); empty: none.
  std::string preinst;
  std::string postinst;
  // Content of /etc/NAME.conf, a config file of the package; empty: none.
  std::string conffile;
  // Random bytes at /opt/NAME/payload.
  std::size_t payloadBytes = 1024;
};

// The package, uncompressed (equal recipes give equal sizes), as `dir`/NAME_VERSION_ARCH.deb.
// Blocking; a failure is a test failure and an empty path.
std::string buildDeb(const std::filesystem::path& dir, const DebRecipe& recipe);

// Removes the machine's package sources and what apt read from them, from the copy only, as
// `apt-get update` with no source would. Where the machine keeps no package cache, apt reads
// every list of every source at each call, seconds each; the copy's apt knows only what a
// test gives it. False outside a throwaway copy.
bool setAsideMachineSources();

// Where the source keeps its packages: a folder of the copy that apt's own user can read.
inline constexpr const char kLocalSourceFolder[] = "/srv/lumora-test-source";

// Makes `packages` the only package source of this throwaway copy (a `file:` source of
// trusted, unsigned packages) and reads it with `apt-get update`. A second call replaces the
// packages. Refuses outside a throwaway copy: the machine's sources are never touched. Takes
// a few seconds; false (and a test failure) when something went wrong.
bool makeLocalAptSource(const std::vector<DebRecipe>& packages);

// Installs packages of the source as a user of the system would, straight through apt-get,
// to set a case's stage. False (and a test failure) when apt-get failed.
bool aptInstall(const std::vector<std::string>& names);

}  // namespace test_support
