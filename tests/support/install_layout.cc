/*
 * Works out what an install should contain, and gathers what one does contain, so that suites can
 * compare the two. Paths combine a prefix with directories from the build's CMake cache, and
 * ExecStart and ExpectedFiles are put together from the same path functions, so a moved file
 * changes both. The expected texts come from the source tree.
 */
#include "tests/support/install_layout.h"

#include <cstddef>
#include <filesystem>
#include <regex>

#include "tests/support/build_tree.h"
#include "tests/support/tree_paths.h"

namespace fs = std::filesystem;

std::string UnitPath(const std::string& Prefix) { return InstalledUnitPath(Prefix); }

std::string EnvironmentPath(const std::string& Prefix) {
  return InstalledPath(Prefix, "VOLO_ENVIRONMENT_DIR", "voloctl");
}

std::string SettingsCheckPath(const std::string& Prefix) {
  return Prefix + "/" + CacheValue("CMAKE_INSTALL_LIBEXECDIR") + "/voloctl/voloctl-settings-check";
}

std::string ExecStart(const std::string& Prefix) {
  // The ${VOLO_...} parts stay as they are: systemd fills them in from the environment when it
  // starts the unit.
  return "ExecStart=" + SettingsCheckPath(Prefix) + " " + EnvironmentPath(Prefix) + " " + Prefix +
         "/bin/VoloCtl -l ${VOLO_PORT} -t ${VOLO_TIMEOUT} --bind=${VOLO_BIND} --mqtt=${VOLO_MQTT} --refresh=${VOLO_REFRESH}";
}

std::set<std::string> ExpectedFiles(const std::string& Prefix) {
  const std::string Data = Prefix + "/" + CacheValue("CMAKE_INSTALL_DATAROOTDIR");
  return {Prefix + "/" + CacheValue("CMAKE_INSTALL_BINDIR") + "/VoloCtl",
          Data + "/man/man1/VoloCtl.1.gz",
          Data + "/bash-completion/completions/VoloCtl",
          Data + "/doc/voloctl/changelog.gz",
          Data + "/doc/voloctl/copyright",
          EnvironmentPath(Prefix),
          UnitPath(Prefix),
          SettingsCheckPath(Prefix)};
}

std::set<std::string> FilesUnder(const std::string& Root) {
  std::set<std::string> Files;
  for (const auto& Entry : fs::recursive_directory_iterator(Root)) {
    if (!Entry.is_directory()) Files.insert("/" + fs::relative(Entry.path(), Root).string());
  }
  return Files;
}

TRunResult InstallStaged(const std::string& Destdir, bool Strip) { return Install(Destdir, kInstallPrefix, Strip); }

std::string Gunzip(const std::string& Path) { return RunProgram({FindProgram("gzip"), "-d", "-c", Path}).Stdout; }

std::string DatedManual() {
  std::smatch Trailer;
  const std::string Changelog = ReadFile(SourceDir() + "/packaging/changelog");
  // The search stops at the first trailer, the newest entry in a changelog that has its newest on
  // top. Two blanks must stand between '>' and the date.
  if (!std::regex_search(Changelog, Trailer, std::regex("\n -- [^\n]*>  ([^\n]+)\n"))) return "no trailer line";
  const std::string Date = RunProgram({"/bin/date", "-u", "-d", Trailer.str(1), "+%Y-%m-%d"}).Stdout;
  std::string Page = ReadFile(SourceDir() + "/packaging/VoloCtl.1");
  const std::string Undated = "\n.TH VoloCtl 1 \"\" ";
  const std::size_t At = Page.find(Undated);
  // A good date is 11 characters, YYYY-MM-DD and the newline that date prints; a failed run gives
  // another length. The message returned instead makes a comparison with the installed page fail.
  if (At == std::string::npos || Date.size() != 11) return "no undated title line, or no date";
  return Page.replace(At, Undated.size(), "\n.TH VoloCtl 1 \"" + Date.substr(0, 10) + "\" ");
}

std::vector<char> UsageOptionLetters() {
  std::vector<char> Letters;
  // One letter and then a blank or tab: "-l PORT" after a tab gives 'l', while "--bind" does not
  // match because its second character is no letter.
  const std::regex Option("^\t-([a-z])[ \t].*");
  std::smatch Match;
  for (const std::string& Line : Lines(ReadFile(SourceDir() + "/tests/data/usage.golden"))) {
    if (std::regex_match(Line, Match, Option)) Letters.push_back(Match.str(1)[0]);
  }
  return Letters;
}
