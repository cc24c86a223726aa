/*
 * Queries a configured build through its CMakeCache.txt and drives the cmake and cpack recorded
 * there as child processes. Install and BuildPackage take the tool's path from CacheValue, so they
 * run the tools the build was configured with, and hand the command to RunProgram, which bounds
 * its time. InstalledPath and InstalledUnitPath derive from the same cache where a file lands. A
 * missing file, program or cache entry comes back as an empty string, so callers must test for it.
 */
#include "tests/support/build_tree.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "tests/support/tree_paths.h"

namespace fs = std::filesystem;

// A file that cannot be opened gives the same empty string as an empty file; SystemdChildOf relies
// on this when a process ends while /proc is being scanned.
std::string ReadFile(const std::string& Path) {
  std::ifstream File(Path, std::ios::binary);
  std::ostringstream Text;
  Text << File.rdbuf();
  return Text.str();
}

void WriteFile(const std::string& Path, const std::string& Text) {
  std::ofstream(Path, std::ios::binary) << Text;
}

std::vector<std::string> Lines(const std::string& Text) {
  std::vector<std::string> Result;
  std::istringstream Stream(Text);
  for (std::string Line; std::getline(Stream, Line);) Result.push_back(Line);
  return Result;
}

std::string FindProgram(const std::string& Name) {
  const char* Path = std::getenv("PATH");
  std::istringstream Dirs(Path != nullptr ? Path : "/usr/bin:/bin");
  for (std::string Dir; std::getline(Dirs, Dir, ':');) {
    const std::string Candidate = Dir + "/" + Name;
    // An empty PATH entry is skipped, although a shell would take it as the current directory.
    if (!Dir.empty() && access(Candidate.c_str(), X_OK) == 0) return Candidate;
  }
  return "";
}

TRunResult RunProgram(const std::vector<std::string>& Argv) { return TProcess("", Argv).Wait(kProgramMs); }

std::string Describe(const TRunResult& Result) {
  return "status " + std::to_string(Result.ExitStatus) + "\nstdout:\n" + Result.Stdout + "\nstderr:\n" +
         Result.Stderr;
}

std::string CacheValue(const std::string& Name) {
  // The type is matched but dropped: CMAKE_COMMAND:INTERNAL=/usr/bin/cmake yields /usr/bin/cmake.
  // Name becomes part of the pattern, so it must hold no regex special characters.
  const std::regex Entry("^" + Name + ":[A-Z]+=(.*)$");
  std::smatch Match;
  for (const std::string& Line : Lines(ReadFile(BinaryDir() + "/CMakeCache.txt"))) {
    if (std::regex_match(Line, Match, Entry)) return Match[1];
  }
  return "";
}

TTempDir::TTempDir() {
  std::string Template = (fs::temp_directory_path() / "volo-install-XXXXXX").string();
  // mkdtemp replaces the X's in place, so Template must be writable and holds the real path
  // afterwards.
  if (mkdtemp(Template.data()) == nullptr) throw std::runtime_error("cannot make a temporary directory");
  Path = Template;
}

TTempDir::~TTempDir() {
  std::error_code Ignored;
  fs::remove_all(Path, Ignored);
}

std::string InstalledPath(const std::string& Prefix, const std::string& Setting, const std::string& Name) {
  const std::string Dir = CacheValue(Setting);
  return (Dir.starts_with("/") ? Dir : Prefix + "/" + Dir) + "/" + Name;
}

std::string InstalledUnitPath(const std::string& Prefix) {
  if (!CacheValue("VOLO_SYSTEMD_UNIT_DIR").empty()) {
    return InstalledPath(Prefix, "VOLO_SYSTEMD_UNIT_DIR", "voloctl.service");
  }
  // For example, /usr gives /lib/systemd/system/voloctl.service and /usr/local gives
  // /usr/local/lib/systemd/system/voloctl.service.
  return (Prefix == "/usr" ? std::string() : Prefix) + "/lib/systemd/system/voloctl.service";
}

TRunResult Install(const std::string& Destdir, const std::string& Prefix, bool Strip) {
  std::vector<std::string> Argv{"/usr/bin/env",  "DESTDIR=" + Destdir, CacheValue("CMAKE_COMMAND"),
                                "--install",     BinaryDir(),      "--prefix",
                                Prefix};
  if (Strip) Argv.push_back("--strip");
  return RunProgram(Argv);
}

std::string BuildPackage(const std::string& OutputDir, std::string& Error) {
  // An output directory of its own, so that the staging tree and the package
  // stay out of the build directory, where other tests run.
  const TRunResult Pack = RunProgram({CacheValue("CMAKE_CPACK_COMMAND"), "-G", "DEB", "-B", OutputDir, "--config",
                                      BinaryDir() + "/CPackConfig.cmake"});
  if (Pack.ExitStatus != 0) {
    Error = "cpack failed: " + Describe(Pack);
    return "";
  }
  std::vector<std::string> Packages;
  // The iterator does not descend into subdirectories, so only packages directly in OutputDir
  // count. One left there by an earlier run counts too, so OutputDir should start out without any.
  for (const auto& Entry : fs::directory_iterator(OutputDir)) {
    if (Entry.path().extension() == ".deb") Packages.push_back(Entry.path().string());
  }
  if (Packages.size() != 1) {
    Error = "cpack made " + std::to_string(Packages.size()) + " packages";
    return "";
  }
  return Packages[0];
}
