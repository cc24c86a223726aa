// What an install of this build holds and where, as the install, package,
// unit and manual page suites check it: the paths of the unit, the settings
// file and the settings check under a prefix, the unit's command line, the
// full list of installed files, and the texts that the installed copies must
// match (the dated manual page, the option letters of the usage text).
//
// Every function is reentrant; programs run as RunProgram runs them
// (tests/support/build_tree.h).
#ifndef VOLO_TESTS_SUPPORT_INSTALL_LAYOUT_H_
#define VOLO_TESTS_SUPPORT_INSTALL_LAYOUT_H_

#include <set>
#include <string>
#include <vector>

#include "tests/support/sim_lan.h"

// The prefix of the staged installs: not one that a package uses.
inline const std::string kInstallPrefix = "/opt/voloctl";

// Where the unit, the environment file and the unit's settings check land
// under Prefix.
std::string UnitPath(const std::string& Prefix);
std::string EnvironmentPath(const std::string& Prefix);
std::string SettingsCheckPath(const std::string& Prefix);
// The unit's command line under Prefix: its whole "ExecStart=" line.
std::string ExecStart(const std::string& Prefix);

// Every installed file (not directory), relative to the prefix, with "bin"
// and the others as GNUInstallDirs names them on this build.
std::set<std::string> ExpectedFiles(const std::string& Prefix);

// Regular files under Root, each as "/" and its path below Root.
std::set<std::string> FilesUnder(const std::string& Root);

// cmake --install of the build into Destdir with kInstallPrefix.
TRunResult InstallStaged(const std::string& Destdir, bool Strip = false);

// The text of a gzip file.
std::string Gunzip(const std::string& Path);

// The manual page as installed: its title line dated as date(1) reads the
// date of the changelog's newest entry.
std::string DatedManual();

// The option letters of the usage text, in order.
std::vector<char> UsageOptionLetters();

#endif  // VOLO_TESTS_SUPPORT_INSTALL_LAYOUT_H_
