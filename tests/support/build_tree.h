// The build tree under test, seen from outside as a user or a packager sees
// it: values of its CMake cache, programs on the PATH, `cmake --install` into
// a staging directory and `cpack -G DEB`, and a temporary directory that goes
// away with everything in it.
//
// Every function is reentrant; programs run in the caller's network namespace
// and are killed after kProgramMs.
#ifndef VOLO_TESTS_SUPPORT_BUILD_TREE_H_
#define VOLO_TESTS_SUPPORT_BUILD_TREE_H_

#include <string>
#include <vector>

#include "tests/support/sim_lan.h"

// Every program a test runs here ends within this; a hang fails the test.
constexpr int kProgramMs = 120000;

std::string ReadFile(const std::string& Path);
void WriteFile(const std::string& Path, const std::string& Text);
std::vector<std::string> Lines(const std::string& Text);

// Full path of Name in PATH, or empty.
std::string FindProgram(const std::string& Name);

// Runs Argv (Argv[0] a path) to its end.
TRunResult RunProgram(const std::vector<std::string>& Argv);
// Status and output, for a failure message.
std::string Describe(const TRunResult& Result);

// A value of the build's CMake cache, e.g. CMAKE_COMMAND; empty if unset.
std::string CacheValue(const std::string& Name);

// A directory of its own under the temporary directory, removed with
// everything in it by the destructor. Throws std::runtime_error if it cannot
// be made.
class TTempDir {
 public:
  TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  ~TTempDir();

  std::string Path;
};

// Where a file of an absolute-or-relative install directory setting lands:
// the cache value Setting (VOLO_SYSTEMD_UNIT_DIR, VOLO_ENVIRONMENT_DIR) as it
// is when absolute, else under Prefix; then "/" and Name.
std::string InstalledPath(const std::string& Prefix, const std::string& Setting, const std::string& Name);

// Where the unit lands for an install with Prefix: under VOLO_SYSTEMD_UNIT_DIR
// when the build sets it (as InstalledPath), else /lib/systemd/system for the
// prefix /usr and Prefix/lib/systemd/system for any other.
std::string InstalledUnitPath(const std::string& Prefix);

// cmake --install of the build into Destdir with Prefix.
TRunResult Install(const std::string& Destdir, const std::string& Prefix, bool Strip = false);

// Builds the Debian package with cpack into OutputDir; the path of the one
// .deb made there, or empty with the reason in Error.
std::string BuildPackage(const std::string& OutputDir, std::string& Error);

#endif  // VOLO_TESTS_SUPPORT_BUILD_TREE_H_
