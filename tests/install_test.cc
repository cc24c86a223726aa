// Installing and running VoloCtl for real: cmake --install into a staging
// tree, the Debian package, the systemd unit, the manual page, the bash
// completion, and the integration examples of the documentation, some of them
// run against VoloCtl in the simulated LAN.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

// property_tree still includes the old boost/bind.hpp, which complains
// unless told to keep its global placeholders.
#define BOOST_BIND_GLOBAL_PLACEHOLDERS
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/build_tree.h"
#include "tests/support/sim_lan.h"
#include "tests/support/test_names.h"
#include "tests/support/tree_paths.h"

namespace {

namespace fs = std::filesystem;

const std::string kSource = SourceDir();
const std::string kBuild = BinaryDir();
const std::string kPrefix = "/opt/voloctl";
const std::string kMac = "7A-76-19-0B-94-28";

// Where the unit, the environment file and the unit's settings check land
// under Prefix.
std::string UnitPath(const std::string& Prefix) {
  return InstalledUnitPath(Prefix);
}
std::string EnvironmentPath(const std::string& Prefix) {
  return InstalledPath(Prefix, "VOLO_ENVIRONMENT_DIR", "voloctl");
}
std::string SettingsCheckPath(const std::string& Prefix) {
  return Prefix + "/" + CacheValue("CMAKE_INSTALL_LIBEXECDIR") + "/voloctl/voloctl-settings-check";
}
// The unit's command line under Prefix.
std::string ExecStart(const std::string& Prefix) {
  return "ExecStart=" + SettingsCheckPath(Prefix) + " " + EnvironmentPath(Prefix) + " " + Prefix +
         "/bin/VoloCtl -l ${VOLO_PORT} -t ${VOLO_TIMEOUT} --bind=${VOLO_BIND} --mqtt=${VOLO_MQTT} --refresh=${VOLO_REFRESH}";
}

// Every installed file (not directory), relative to the prefix, with "bin"
// and the others as GNUInstallDirs names them on this build.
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

// Regular files under Root, each as "/" and its path below Root.
std::set<std::string> FilesUnder(const std::string& Root) {
  std::set<std::string> Files;
  for (const auto& Entry : fs::recursive_directory_iterator(Root)) {
    if (!Entry.is_directory()) Files.insert("/" + fs::relative(Entry.path(), Root).string());
  }
  return Files;
}

// cmake --install of the build into Destdir with kPrefix.
TRunResult Install(const std::string& Destdir, bool Strip = false) { return ::Install(Destdir, kPrefix, Strip); }

// The text of a gzip file.
std::string Gunzip(const std::string& Path) { return RunProgram({FindProgram("gzip"), "-d", "-c", Path}).Stdout; }

// The manual page as installed: its title line dated as date(1) reads the
// date of the changelog's newest entry.
std::string DatedManual() {
  std::smatch Trailer;
  const std::string Changelog = ReadFile(kSource + "/packaging/changelog");
  if (!std::regex_search(Changelog, Trailer, std::regex("\n -- [^\n]*>  ([^\n]+)\n"))) return "no trailer line";
  const std::string Date = RunProgram({"/bin/date", "-u", "-d", Trailer.str(1), "+%Y-%m-%d"}).Stdout;
  std::string Page = ReadFile(kSource + "/packaging/VoloCtl.1");
  const std::string Undated = "\n.TH VoloCtl 1 \"\" ";
  const std::size_t At = Page.find(Undated);
  if (At == std::string::npos || Date.size() != 11) return "no undated title line, or no date";
  return Page.replace(At, Undated.size(), "\n.TH VoloCtl 1 \"" + Date.substr(0, 10) + "\" ");
}

// The option letters of the usage text, in order.
std::vector<char> UsageOptionLetters() {
  std::vector<char> Letters;
  const std::regex Option("^\t-([a-z])[ \t].*");
  std::smatch Match;
  for (const std::string& Line : Lines(ReadFile(kSource + "/tests/data/usage.golden"))) {
    if (std::regex_match(Line, Match, Option)) Letters.push_back(Match.str(1)[0]);
  }
  return Letters;
}

class InstallTest : public testing::Test {
 protected:
  TTempDir Stage;
};

TEST_F(InstallTest, PutsEveryFileUnderDestdirAndPrefix) {
  const TRunResult Result = Install(Stage.Path);
  ASSERT_EQ(Result.ExitStatus, 0) << Describe(Result);

  // Exactly these: a test binary or the simulator installed by mistake fails.
  EXPECT_EQ(FilesUnder(Stage.Path), ExpectedFiles(kPrefix));
  const std::string Root = Stage.Path + kPrefix;
  EXPECT_EQ(Gunzip(Root + "/share/man/man1/VoloCtl.1.gz"), DatedManual());
  EXPECT_EQ(ReadFile(Root + "/share/bash-completion/completions/VoloCtl"),
            ReadFile(kSource + "/packaging/VoloCtl.bash-completion"));
  EXPECT_EQ(Gunzip(Root + "/share/doc/voloctl/changelog.gz"), ReadFile(kSource + "/packaging/changelog"));
  EXPECT_EQ(ReadFile(Root + "/share/doc/voloctl/copyright"), ReadFile(kSource + "/packaging/copyright"));
  const std::string Environment = Stage.Path + EnvironmentPath(kPrefix);
  EXPECT_EQ(ReadFile(Environment), ReadFile(kSource + "/packaging/voloctl.default"));

  // The installed program runs; the help mode touches no network.
  const TRunResult Help = RunProgram({Root + "/bin/VoloCtl", "-h"});
  EXPECT_EQ(Help.ExitStatus, 0);
  EXPECT_EQ(Help.Stdout, ReadFile(kSource + "/tests/data/usage.golden"));
}

TEST_F(InstallTest, AnInstallKeepsTheEnvironmentFileOfTheAdministrator) {
  ASSERT_EQ(Install(Stage.Path).ExitStatus, 0);
  const std::string Environment = Stage.Path + EnvironmentPath(kPrefix);
  WriteFile(Environment, "VOLO_PORT=8081\n");
  const TRunResult Again = Install(Stage.Path);
  ASSERT_EQ(Again.ExitStatus, 0) << Describe(Again);
  EXPECT_EQ(ReadFile(Environment), "VOLO_PORT=8081\n");
}

TEST_F(InstallTest, UnitRunsTheInstalledProgramWithSettingsAndCredentialsFromFilesOfTheirOwn) {
  ASSERT_EQ(Install(Stage.Path).ExitStatus, 0);
  const std::string Unit = ReadFile(Stage.Path + UnitPath(kPrefix));
  const std::vector<std::string> UnitLines = Lines(Unit);
  for (const std::string& Line :
       {std::string("Type=notify"), ExecStart(kPrefix),
        std::string("Environment=VOLO_PORT=8080 VOLO_TIMEOUT=15 VOLO_BIND= VOLO_MQTT= VOLO_REFRESH=30"),
        "EnvironmentFile=-" + EnvironmentPath(kPrefix),
        std::string("Environment=VOLO_CREDENTIALS_SOURCE=/etc/voloctl/credentials"),
        std::string("LoadCredential=voloctl.auth:/etc/voloctl/credentials"),
        std::string("SetCredential=voloctl.auth:none"),
        std::string("LoadCredential=voloctl.mqtt:/etc/voloctl/mqtt-password"),
        std::string("SetCredential=voloctl.mqtt:none"), std::string("DynamicUser=yes"),
        std::string("ProtectSystem=strict"), std::string("ProtectHome=yes"), std::string("NoNewPrivileges=yes"),
        std::string("Restart=always"), std::string("RestartSec=5"), std::string("RestartPreventExitStatus=2"),
        std::string("StartLimitBurst=5"),
        std::string("StartLimitIntervalSec=30"), std::string("WantedBy=multi-user.target")}) {
    EXPECT_THAT(UnitLines, testing::Contains(Line));
  }
  EXPECT_THAT(Unit, testing::Not(testing::ContainsRegex("@[A-Z_]+@"))) << "a placeholder was left";
  // Credentials never reach the command line: VoloCtl reads them as a
  // credential, from a file that only root reads. systemd puts a variable's
  // value in place of "$NAME" and "${NAME}" on a command line; "$$" is a "$"
  // that it leaves alone.
  for (const std::string& Line : UnitLines) {
    if (Line.starts_with("#")) continue;
    const std::string Expanded = std::regex_replace(Line, std::regex("\\$\\$"), "");
    EXPECT_THAT(Expanded, testing::Not(testing::ContainsRegex("-a |\\$\\{?VOLO_AUTH"))) << Line;
  }
}

TEST_F(InstallTest, OnlyAUsrInstallPutsTheUnitWhereThePackageHasIt) {
  if (!CacheValue("VOLO_SYSTEMD_UNIT_DIR").empty()) GTEST_SKIP() << "the build sets VOLO_SYSTEMD_UNIT_DIR";
  // systemd reads /usr/local/lib/systemd/system too: a source install there
  // must leave the package's unit alone.
  for (const auto& [Prefix, Unit] : std::vector<std::pair<std::string, std::string>>{
           {"/usr/local", "/usr/local/lib/systemd/system/voloctl.service"},
           {kPrefix, kPrefix + "/lib/systemd/system/voloctl.service"},
           {"/usr", "/lib/systemd/system/voloctl.service"}}) {
    TTempDir Root;
    const TRunResult Result = ::Install(Root.Path, Prefix);
    ASSERT_EQ(Result.ExitStatus, 0) << Describe(Result);
    EXPECT_THAT(FilesUnder(Root.Path), testing::Contains(Unit)) << Prefix;
    EXPECT_THAT(Lines(ReadFile(Root.Path + Unit)), testing::Contains(ExecStart(Prefix))) << Prefix;
    EXPECT_THAT(FilesUnder(Root.Path), testing::Contains(SettingsCheckPath(Prefix))) << Prefix;
  }
}

TEST_F(InstallTest, StripShrinksOnlyTheStrippedInstall) {
  const auto BuiltSize = fs::file_size(kBuild + "/app/VoloCtl");
  const std::string Installed = Stage.Path + kPrefix + "/bin/VoloCtl";
  ASSERT_EQ(Install(Stage.Path).ExitStatus, 0);
  EXPECT_EQ(fs::file_size(Installed), BuiltSize);
  const TRunResult Stripped = Install(Stage.Path, true);
  ASSERT_EQ(Stripped.ExitStatus, 0) << Describe(Stripped);
  EXPECT_LT(fs::file_size(Installed), BuiltSize) << "the symbol table is gone";
  EXPECT_EQ(RunProgram({Installed, "-h"}).Stdout, ReadFile(kSource + "/tests/data/usage.golden"));
}

TEST_F(InstallTest, DebianPackageHoldsExactlyTheInstalledFiles) {
  const std::string Dpkg = FindProgram("dpkg-deb");
  ASSERT_FALSE(Dpkg.empty()) << "dpkg-deb is missing: run scripts/setup";
  std::string Error;
  const std::string Deb = BuildPackage(Stage.Path, Error);
  ASSERT_FALSE(Deb.empty()) << Error;
  EXPECT_THAT(fs::path(Deb).filename().string(), testing::MatchesRegex("voloctl_1\\.0\\.0\\.0_[a-z0-9]+\\.deb"));

  const TRunResult Listing = RunProgram({Dpkg, "-c", Deb});
  ASSERT_EQ(Listing.ExitStatus, 0) << Describe(Listing);
  std::map<std::string, std::string> Modes;  // file: its mode as ls writes it
  for (const std::string& Line : Lines(Listing.Stdout)) {
    if (Line.starts_with("d")) continue;
    const std::size_t Name = Line.find(" ./");
    ASSERT_NE(Name, std::string::npos) << Line;
    Modes[Line.substr(Name + 2)] = Line.substr(0, 10);
  }
  std::set<std::string> Files;
  for (const auto& [File, Mode] : Modes) Files.insert(File);
  EXPECT_EQ(Files, ExpectedFiles("/usr"));
  // It holds settings only: the credentials have a root-only file of their
  // own, which the package neither ships nor changes.
  EXPECT_EQ(Modes[EnvironmentPath("/usr")], "-rw-r--r--");
  EXPECT_THAT(ReadFile(kSource + "/packaging/voloctl.default"), testing::Not(testing::HasSubstr("AUTH")));
  EXPECT_THAT(Files, testing::Not(testing::Contains(testing::StartsWith("/etc/voloctl"))));
  // dpkg keeps the administrator's settings on upgrades.
  EXPECT_EQ(RunProgram({Dpkg, "--info", Deb, "conffiles"}).Stdout, EnvironmentPath("/usr") + "\n");
  for (const char* Script : {"postinst", "prerm", "postrm"}) {
    EXPECT_EQ(RunProgram({Dpkg, "--info", Deb, Script}).Stdout, ReadFile(kSource + "/packaging/" + Script)) << Script;
  }

  const std::map<std::string, std::string> Fields{
      {"Package", "voloctl"},
      {"Version", "1.0.0.0"},
      {"Section", "net"},
      {"Maintainer", "VoloControl developers <maintainers@volocontrol.example.org>"}};
  for (const auto& [Field, Value] : Fields) {
    EXPECT_EQ(RunProgram({Dpkg, "-f", Deb, Field}).Stdout, Value + "\n") << Field;
  }
  // From dpkg-shlibdeps: the readiness datagram needs no library, and the C++
  // library is linked in, but in sanitized builds, whose runtimes want the
  // shared one (and bring their own).
  const std::string Depends = RunProgram({Dpkg, "-f", Deb, "Depends"}).Stdout;
  EXPECT_THAT(Depends, testing::HasSubstr("libc6 (>= "));
  EXPECT_THAT(Depends, testing::Not(testing::HasSubstr("libsystemd0")));
  if (CacheValue("VOLO_SANITIZE").empty()) {
    EXPECT_THAT(Depends, testing::StartsWith("libc6 (>= "));
    for (const char* Library : {"libstdc++6", "libgcc-s1"}) {
      EXPECT_THAT(Depends, testing::Not(testing::HasSubstr(Library))) << Library;
    }
  }

  const std::string Unpacked = Stage.Path + "/unpacked";
  ASSERT_EQ(RunProgram({Dpkg, "-x", Deb, Unpacked}).ExitStatus, 0);
  EXPECT_THAT(Lines(ReadFile(Unpacked + UnitPath("/usr"))), testing::Contains(ExecStart("/usr")));
  EXPECT_EQ(Modes[SettingsCheckPath("/usr")], "-rwxr-xr-x");
  const TRunResult Help = RunProgram({Unpacked + "/usr/bin/VoloCtl", "-h"});
  EXPECT_EQ(Help.Stdout, ReadFile(kSource + "/tests/data/usage.golden"));
  EXPECT_LT(fs::file_size(Unpacked + "/usr/bin/VoloCtl"), fs::file_size(kBuild + "/app/VoloCtl")) << "stripped";
}

TEST_F(InstallTest, SystemdAcceptsTheUnit) {
  const std::string Analyze = FindProgram("systemd-analyze");
  if (Analyze.empty()) GTEST_SKIP() << "systemd-analyze is missing";
  // Some containers cannot run it at all; a unit that is surely good tells.
  const std::string Probe = Stage.Path + "/probe.service";
  WriteFile(Probe, "[Service]\nExecStart=/bin/true\n");
  const TRunResult ProbeResult = RunProgram({Analyze, "verify", "--man=no", Probe});
  if (ProbeResult.ExitStatus != 0) GTEST_SKIP() << "systemd-analyze cannot run here: " << Describe(ProbeResult);

  const std::string Root = Stage.Path + "/root";
  ASSERT_EQ(Install(Root).ExitStatus, 0);
  // verify checks that ExecStart names an executable: point it at the staged
  // one, and "man:VoloCtl(1)" at the staged manual page when man is there.
  const std::string Check = SettingsCheckPath(kPrefix);
  std::string Unit = ReadFile(Root + UnitPath(kPrefix));
  Unit.replace(Unit.find("=" + Check) + 1, Check.size(), Root + Check);
  const std::string Copy = Stage.Path + "/voloctl.service";
  WriteFile(Copy, Unit);
  std::vector<std::string> Argv{"/usr/bin/env", "MANPATH=" + Root + kPrefix + "/share/man", Analyze, "verify"};
  if (FindProgram("man").empty()) Argv.push_back("--man=no");
  Argv.push_back(Copy);
  const TRunResult Result = RunProgram(Argv);
  EXPECT_EQ(Result.ExitStatus, 0) << Describe(Result);
  // Unknown keys and bad values are only warnings to verify.
  EXPECT_EQ(Result.Stdout + Result.Stderr, "");
}

// The unit's settings check, installed, with the settings in its
// environment as systemd gives them from the settings file: a setting that
// VoloCtl cannot use ends the start with status 2 and one line that names
// it, its value and the file; otherwise it runs the command in its place.
struct SettingsCase {
  std::vector<std::string> Settings;  // NAME=VALUE
  std::string Line;                   // on standard error after the file's name; empty: the command runs
};

class SettingsCheck : public testing::TestWithParam<SettingsCase> {};

TEST_P(SettingsCheck, RefusesWhatVoloCtlCannotUseWithOneLineThatNamesIt) {
  TTempDir Stage;
  ASSERT_EQ(Install(Stage.Path).ExitStatus, 0);
  const std::string Unit = ReadFile(Stage.Path + UnitPath(kPrefix));
  ASSERT_THAT(Lines(Unit), testing::Contains(ExecStart(kPrefix)));
  std::vector<std::string> Argv{"/usr/bin/env", "-i"};
  Argv.insert(Argv.end(), GetParam().Settings.begin(), GetParam().Settings.end());
  Argv.insert(Argv.end(), {Stage.Path + SettingsCheckPath(kPrefix), "/etc/default/voloctl", "/bin/echo", "ran", "$1"});
  const TRunResult Result = RunProgram(Argv);
  if (GetParam().Line.empty()) {
    EXPECT_EQ(Result.ExitStatus, 0) << Describe(Result);
    EXPECT_EQ(Result.Stdout, "ran $1\n");
    EXPECT_EQ(Result.Stderr, "");
  } else {
    EXPECT_EQ(Result.ExitStatus, 2) << Describe(Result);
    EXPECT_EQ(Result.Stdout, "");
    EXPECT_EQ(Result.Stderr, "/etc/default/voloctl" + GetParam().Line + "\n");
  }
}

const std::string kNoPort = " is not a TCP port: give a number from 1 to 65535";
const std::string kNoSeconds = " is not a number of seconds: give a whole number from 0 to 2147483647";
const std::string kNoAddress =
    " is not an IPv4 address: give one such as 127.0.0.1, or leave it empty for every address";
const std::string kNoBroker =
    " is not a broker: give one such as mqtt://192.168.1.10 or mqtt://user@broker:1883, or leave it empty for none";
const std::string kNoRefresh = " is not a number of seconds: give a whole number from 0 to 86400";

INSTANTIATE_TEST_SUITE_P(
    Table, SettingsCheck,
    testing::Values(
        SettingsCase{{}, ""}, SettingsCase{{"VOLO_PORT=8080", "VOLO_TIMEOUT=15", "VOLO_BIND="}, ""},
        SettingsCase{{"VOLO_PORT=65535", "VOLO_TIMEOUT=0", "VOLO_BIND=127.0.0.1"}, ""},
        SettingsCase{{"VOLO_PORT=abc"}, ": VOLO_PORT=abc" + kNoPort},
        SettingsCase{{"VOLO_PORT="}, ": VOLO_PORT=" + kNoPort},
        SettingsCase{{"VOLO_PORT=0"}, ": VOLO_PORT=0" + kNoPort},
        SettingsCase{{"VOLO_PORT=70000"}, ": VOLO_PORT=70000" + kNoPort},
        SettingsCase{{"VOLO_PORT=-1"}, ": VOLO_PORT=-1" + kNoPort},
        SettingsCase{{"VOLO_PORT=80 80"}, ": VOLO_PORT=80 80" + kNoPort},
        SettingsCase{{"VOLO_TIMEOUT=abc"}, ": VOLO_TIMEOUT=abc" + kNoSeconds},
        SettingsCase{{"VOLO_TIMEOUT="}, ": VOLO_TIMEOUT=" + kNoSeconds},
        SettingsCase{{"VOLO_TIMEOUT=2147483648"}, ": VOLO_TIMEOUT=2147483648" + kNoSeconds},
        SettingsCase{{"VOLO_BIND=localhost"}, ": VOLO_BIND=localhost" + kNoAddress},
        SettingsCase{{"VOLO_BIND=127.0.0.01"}, ": VOLO_BIND=127.0.0.01" + kNoAddress},
        SettingsCase{{"VOLO_BIND=1.2.3.4."}, ": VOLO_BIND=1.2.3.4." + kNoAddress},
        SettingsCase{{"VOLO_MQTT=", "VOLO_REFRESH=0"}, ""},
        SettingsCase{{"VOLO_MQTT=mqtt://hub@192.0.2.1:1883", "VOLO_REFRESH=86400"}, ""},
        SettingsCase{{"VOLO_MQTT=192.0.2.1"}, ": VOLO_MQTT=192.0.2.1" + kNoBroker},
        SettingsCase{{"VOLO_MQTT=mqtt://"}, ": VOLO_MQTT=mqtt://" + kNoBroker},
        SettingsCase{{"VOLO_REFRESH="}, ": VOLO_REFRESH=" + kNoRefresh},
        SettingsCase{{"VOLO_REFRESH=86401"}, ": VOLO_REFRESH=86401" + kNoRefresh},
        SettingsCase{{"VOLO_REFRESH=30s"}, ": VOLO_REFRESH=30s" + kNoRefresh},
        // The earlier package took the credentials from VOLO_AUTH_ARGS: a
        // value there, taken as data and not shown, stops the start; the
        // empty value of its own settings stops nothing.
        SettingsCase{{"VOLO_AUTH_ARGS="}, ""},
        SettingsCase{{"VOLO_AUTH_ARGS=-a guest:it's \"$(echo run)\" `echo run`; echo run"},
                     " sets VOLO_AUTH_ARGS, which is no longer read: move the credentials into "
                     "/etc/voloctl/credentials (one line user:password, see VoloCtl(1)) and delete the setting"}),
    [](const auto& Info) { return CaseName(Info.index, Info.param.Settings); });

// The check and VoloCtl agree on the addresses of VOLO_BIND and --bind=.
TEST(SettingsCheckTest, AcceptsTheBindAddressesThatVoloCtlAccepts) {
  TTempDir Stage;
  ASSERT_EQ(Install(Stage.Path).ExitStatus, 0);
  for (const std::string Address : {"", "0.0.0.0", "127.0.0.1", "192.0.2.255", "255.255.255.255", "256.0.0.1",
                                    "1.2.3", "1.2.3.4.5", "01.2.3.4", "1.2.3.4 ", " 1.2.3.4", "1..2.3", "0x7f.0.0.1",
                                    "::1", "1.2.3.-4", "1.2.3.4/24"}) {
    const TRunResult Checked = RunProgram({"/usr/bin/env", "-i", "VOLO_BIND=" + Address,
                                           Stage.Path + SettingsCheckPath(kPrefix), "/etc/default/voloctl",
                                           "/bin/true"});
    const TRunResult Run = RunProgram({VoloCtlPath(), "--bind=" + Address, "-h"});
    EXPECT_EQ(Checked.ExitStatus, Run.ExitStatus) << "\"" << Address << "\": " << Describe(Checked) << Describe(Run);
  }
}

// The rendered manual page, as plain text.
std::string RenderedManual() {
  return RunProgram({FindProgram("groff"), "-man", "-Tascii", "-P-cbou", kSource + "/packaging/VoloCtl.1"}).Stdout;
}

// The lines of a rendered section: from its heading to the next one.
std::string Section(const std::string& Manual, const std::string& Heading) {
  std::string Text;
  bool Inside = false;
  for (const std::string& Line : Lines(Manual)) {
    if (!Line.empty() && Line[0] != ' ') Inside = Line == Heading;
    if (Inside) Text += Line + "\n";
  }
  return Text;
}

class ManualTest : public testing::Test {
 protected:
  void SetUp() override {
    if (FindProgram("groff").empty()) FAIL() << "groff is missing: run scripts/setup";
  }
};

TEST_F(ManualTest, RendersWithoutWarnings) {
  const TRunResult Result = RunProgram({FindProgram("groff"), "-man", "-ww", "-z", kSource + "/packaging/VoloCtl.1"});
  EXPECT_EQ(Result.ExitStatus, 0);
  EXPECT_EQ(Result.Stderr, "");
  const std::string Manual = RenderedManual();
  for (const char* Heading : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "OUTPUT", "EXIT STATUS", "HTTP API",
                                     "SECURITY", "EXAMPLES", "SEE ALSO"}) {
    EXPECT_NE(Section(Manual, Heading), "") << Heading;
  }
}

TEST_F(ManualTest, OptionsNameEveryOptionOfTheUsageTextWithItsLongForm) {
  const std::map<char, std::string> LongNames{{'h', "help"},    {'s', "scan"},   {'o', "on"},
                                              {'f', "off"},     {'t', "timeout"}, {'p', "port"},
                                              {'l', "listen"},  {'a', "auth"},   {'q', "quiet"}};
  const std::string Options = Section(RenderedManual(), "OPTIONS");
  const std::vector<char> Letters = UsageOptionLetters();
  ASSERT_EQ(Letters.size(), LongNames.size());
  for (char Letter : Letters) {
    ASSERT_TRUE(LongNames.contains(Letter)) << Letter;
    EXPECT_THAT(Options, testing::ContainsRegex("\n       -" + std::string(1, Letter) + ", --" + LongNames.at(Letter) +
                                               "( |\n)"));
  }
}

TEST_F(ManualTest, DocumentsEveryConsoleLineAndHttpAnswer) {
  const std::string Manual = RenderedManual();
  const std::string Output = Section(Manual, "OUTPUT");
  for (const char* Line : {"Scanning...", "Scanned WiFi Socket: ip, mac, state", "Discovering...",
                                  "Found WiFi Socket: ip", "Turned On", "Turned Off", "not found!", "no response!",
                                  "Invalid MacAddress!", "Invalid option", "Listening...", "http://localhost:",
                                  "out_of_range: Invalid port 70000: must be 1 to 65535"}) {
    EXPECT_THAT(Output, testing::HasSubstr(Line));
  }
  const std::string Http = Section(Manual, "HTTP API");
  for (const char* Text :
       {"/scan", "/on/mac", "/off/mac", "/mac", "{\"result\": true}", "{\"result\": false}",
        "{\"result\": true, \"ip\": \"192.0.2.11\", \"mac\": \"7A-76-19-0B-94-28\", \"state\": \"on\"}",
        "Invalid MacAddress!", "401 Unauthorized", "WWW-Authenticate: Basic realm=\"VoloCtl\"", "500", "/sockets",
        "/state/mac", "{\"result\": true, \"sockets\": [{\"ip\": \"192.0.2.11\", \"mac\": \"7A-76-19-0B-94-28\", \"state\": \"on\"}, ",
        "{\"result\": true, \"sockets\": []}", "application/json"}) {
    EXPECT_THAT(Http, testing::HasSubstr(Text));
  }
  const std::string Status = Section(Manual, "EXIT STATUS");
  for (const char* Text : {"       0      ", "       1      ", "       2      ", "not found!", "Invalid option"}) {
    EXPECT_THAT(Status, testing::HasSubstr(Text));
  }
}

TEST_F(ManualTest, DocumentsTheMqttOptionsTopicsAndLines) {
  const std::string Manual = RenderedManual();
  const std::string Options = Section(Manual, "OPTIONS");
  for (const char* Option : {"--mqtt=url", "--refresh=sec", "--mqtt-discovery=prefix", "--mqtt-password-file=path"}) {
    EXPECT_THAT(Options, testing::ContainsRegex(std::string("\n       ") + Option + "\n")) << Option;
  }
  const std::string Mqtt = Section(Manual, "MQTT");
  for (const char* Text : {"voloctl/status", "voloctl/mac/state", "voloctl/mac/set", "prefix/switch/voloctl_hex/config",
                           "[[\"mac\", \"7a:76:19:0b:94:28\"]]", "sw_version", "online", "offline"}) {
    EXPECT_THAT(Mqtt, testing::HasSubstr(Text));
  }
  const std::string Output = Section(Manual, "OUTPUT");
  for (const char* Line : {"MQTT broker host:port lost; trying again", "MQTT broker host:port cannot be reached; trying again",
                           "MQTT voloctl/mac/set: \"payload\" is neither on nor off; ignored"}) {
    EXPECT_THAT(Output, testing::HasSubstr(Line));
  }
}

struct CompletionCase {
  std::string Name;
  std::string Words;  // the command line so far, the last word being completed
  std::vector<std::string> Offered;
};

// Test listings show the command line, not the bytes of the case.
void PrintTo(const CompletionCase& Case, std::ostream* Stream) { *Stream << Case.Words; }

class CompletionTest : public testing::TestWithParam<CompletionCase> {};

TEST_P(CompletionTest, OffersTheShortOptionsAndNothingForValues) {
  const std::string Script = "source \"$1\"; complete -p VoloCtl; COMP_WORDS=(" + GetParam().Words +
                             "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _VoloCtl;"
                             " printf '%s\\n' \"${COMPREPLY[@]}\"";
  const TRunResult Result =
      RunProgram({"/bin/bash", "--norc", "-c", Script, "bash", kSource + "/packaging/VoloCtl.bash-completion"});
  ASSERT_EQ(Result.ExitStatus, 0) << Describe(Result);
  std::vector<std::string> Offered = Lines(Result.Stdout);
  ASSERT_FALSE(Offered.empty());
  EXPECT_EQ(Offered[0], "complete -F _VoloCtl VoloCtl");
  Offered.erase(Offered.begin());
  if (Offered == std::vector<std::string>{""}) Offered.clear();  // printf of no words
  std::vector<std::string> Expected = GetParam().Offered;
  std::sort(Offered.begin(), Offered.end());
  std::sort(Expected.begin(), Expected.end());
  EXPECT_EQ(Offered, Expected);
}

std::vector<std::string> AllShortOptions() {
  std::vector<std::string> Options;
  for (char Letter : UsageOptionLetters()) Options.push_back(std::string("-") + Letter);
  return Options;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CompletionTest,
    testing::Values(CompletionCase{"Nothing", "VoloCtl ''", AllShortOptions()},
                    CompletionCase{"Dash", "VoloCtl -", AllShortOptions()},
                    CompletionCase{"AfterAValue", "VoloCtl -q -t 5 -", AllShortOptions()},
                    CompletionCase{"OneLetter", "VoloCtl -s", {"-s"}},
                    CompletionCase{"Seconds", "VoloCtl -t ''", {}},
                    CompletionCase{"MacAddress", "VoloCtl -o 7A", {}},
                    CompletionCase{"Credentials", "VoloCtl -a ''", {}},
                    CompletionCase{"Word", "VoloCtl stray", {}}),
    [](const testing::TestParamInfo<CompletionCase>& Info) { return Info.param.Name; });

// The files of docs/examples, by name.
std::map<std::string, std::string> Examples() {
  std::map<std::string, std::string> Files;
  for (const auto& Entry : fs::directory_iterator(kSource + "/docs/examples")) {
    Files[Entry.path().filename().string()] = ReadFile(Entry.path().string());
  }
  return Files;
}

// README links every example and the service's environment file; one that it
// quotes, it quotes whole, so that no copy goes stale. A quote is recognised by
// the file's first line of 30 characters or more.
TEST(ExamplesTest, ReadmeLinksEachExampleAndQuotesOnlyWholeOnes) {
  const std::string Readme = ReadFile(kSource + "/README.md");
  EXPECT_TRUE(Readme.starts_with("# VoloControl\n\n```sh\nscripts/demo "));
  std::map<std::string, std::string> Files{{"packaging/voloctl.default", ReadFile(kSource + "/packaging/voloctl.default")}};
  for (const auto& [Name, Text] : Examples()) Files["docs/examples/" + Name] = Text;
  for (const auto& [Path, Text] : Files) {
    EXPECT_NE(Readme.find("](" + Path + ")"), std::string::npos) << "README does not link " << Path;
    std::istringstream Lines(Text);
    std::string Line;
    while (std::getline(Lines, Line) && Line.size() < 30) {
    }
    ASSERT_GE(Line.size(), 30u) << Path;
    if (Readme.find(Line) != std::string::npos) {
      EXPECT_NE(Readme.find("\n" + Text + "```\n"), std::string::npos) << "README quotes part of " << Path;
    }
  }
}

// What each example must use; every example file needs an entry.
const std::map<std::string, std::vector<std::string>> kExampleUses{
    {"curl.sh", {"/sockets", "/state/", "/on/", "/off/"}},
    {"hub-command-line.yaml", {"-o " + kMac, "-f " + kMac}},
    {"hub-rest.yaml", {"/on/" + kMac, "/off/" + kMac}},
    {"hub-state.yaml", {"/state/" + kMac, "/on/" + kMac, "/off/" + kMac, "value_json.state", "value_json.result"}},
    {"sensor.yaml", {"/state/" + kMac, "value_json.state", "value_json.result"}},
    {"flow.json", {"/state/" + kMac, "/on/" + kMac, "/off/" + kMac, "payload.state", "payload.result"}},
    {"voloctl-lan.conf", {"[Service]", "IPAddressAllow="}},
    {"voloctl-mqtt.default", {"VOLO_MQTT=mqtt://voloctl@", "VOLO_REFRESH=30", "/etc/voloctl/mqtt-password"}},
    {"mosquitto-voloctl.conf", {"listener 1883", "allow_anonymous false", "password_file /etc/mosquitto/passwd"}},
    {"voloctl-low-port.conf",
     {"[Service]", "PrivateUsers=no", "CapabilityBoundingSet=CAP_NET_BIND_SERVICE",
      "AmbientCapabilities=CAP_NET_BIND_SERVICE"}}};

TEST(ExamplesTest, UseOnlyPathsAndFieldsThatVoloCtlServes) {
  const std::regex Url("https?://[^/\\s\"']+(/[^\\s\"']*)");
  const std::regex Served("/scan|/sockets|/(on|off|state)/[0-9A-F]{2}([-:][0-9A-F]{2}){5}");
  const std::regex Field("(value_json|payload)\\.([A-Za-z_]+)");
  const std::set<std::string> Fields{"result", "ip", "mac", "state"};
  for (const auto& [Name, Text] : Examples()) {
    ASSERT_TRUE(kExampleUses.contains(Name)) << "add " << Name << " to kExampleUses";
    for (const std::string& Use : kExampleUses.at(Name)) EXPECT_THAT(Text, testing::HasSubstr(Use)) << Name;
    for (auto It = std::sregex_iterator(Text.begin(), Text.end(), Url); It != std::sregex_iterator(); ++It) {
      EXPECT_TRUE(std::regex_match(It->str(1), Served)) << Name << ": " << It->str();
    }
    for (auto It = std::sregex_iterator(Text.begin(), Text.end(), Field); It != std::sregex_iterator(); ++It) {
      EXPECT_TRUE(Fields.contains(It->str(2))) << Name << ": " << It->str();
    }
  }
}

// A scan answers with whichever socket answers first: with several sockets,
// no example may take one socket's state from it.
TEST(ExamplesTest, NoneReadsASocketsStateFromAScan) {
  const std::regex ScanMode("VoloCtl[^\n]* (-s|--scan)\\b");
  for (const auto& [Name, Text] : Examples()) {
    EXPECT_THAT(Text, testing::Not(testing::HasSubstr("/scan"))) << Name;
    EXPECT_FALSE(std::regex_search(Text, ScanMode)) << Name;
  }
}

TEST(ExamplesTest, FlowIsWiredToRequestsOfTheServedRoutes) {
  boost::property_tree::ptree Flow;
  std::istringstream Text(ReadFile(kSource + "/docs/examples/flow.json"));
  ASSERT_NO_THROW(boost::property_tree::read_json(Text, Flow));
  std::set<std::string> Ids;
  for (const auto& [Key, Node] : Flow) Ids.insert(Node.get<std::string>("id"));
  std::set<std::string> Urls;
  for (const auto& [Key, Node] : Flow) {
    const boost::property_tree::ptree NoWires;
    for (const auto& [OutputKey, Output] : Node.get_child("wires", NoWires)) {
      for (const auto& [TargetKey, Target] : Output) EXPECT_TRUE(Ids.contains(Target.data())) << Target.data();
    }
    if (Node.get<std::string>("type") != "http request") continue;
    Urls.insert(Node.get<std::string>("url"));
    EXPECT_EQ(Node.get<std::string>("method"), "GET");
    EXPECT_EQ(Node.get<std::string>("ret"), "obj") << "the answer is read as JSON";
    EXPECT_EQ(Node.get<std::string>("authType"), "basic");
  }
  EXPECT_EQ(Urls, (std::set<std::string>{"http://192.0.2.1:8080/state/" + kMac, "http://192.0.2.1:8080/on/" + kMac,
                                          "http://192.0.2.1:8080/off/" + kMac}));
}

// A python3 that has the yaml module, or empty.
std::string PythonWithYaml() {
  for (const std::string& Candidate : {std::string("/usr/bin/python3"), FindProgram("python3")}) {
    if (!Candidate.empty() && access(Candidate.c_str(), X_OK) == 0 &&
        RunProgram({Candidate, "-c", "import yaml"}).ExitStatus == 0) {
      return Candidate;
    }
  }
  return "";
}

TEST(ExamplesTest, YamlParsesAndTheSwitchesCallCommandsThatExist) {
  const std::string Python = PythonWithYaml();
  if (Python.empty()) GTEST_SKIP() << "no python3 with yaml";
  // "!secret" is the hubs' tag for a value from their secrets file.
  const std::string Check = R"(
import sys, yaml
class Loader(yaml.SafeLoader):
    pass
Loader.add_constructor('!secret', lambda loader, node: loader.construct_scalar(node))
for path in sys.argv[1:]:
    with open(path) as f:
        doc = yaml.load(f, Loader=Loader)
    commands = doc.get('rest_command', {})
    for switch in doc.get('switch', []):
        for entry in switch['switches'].values():
            for action in ('turn_on', 'turn_off'):
                service = entry[action]['service']
                assert service.split('.', 1)[1] in commands, path + ': ' + service
    print(path.rsplit('/', 1)[1], ' '.join(sorted(doc)))
)";
  std::vector<std::string> Argv{Python, "-c", Check};
  for (const auto& [Name, Text] : Examples()) {
    if (Name.ends_with(".yaml")) Argv.push_back(kSource + "/docs/examples/" + Name);
  }
  const TRunResult Result = RunProgram(Argv);
  ASSERT_EQ(Result.ExitStatus, 0) << Describe(Result);
  EXPECT_EQ(Result.Stdout,
            "hub-command-line.yaml command_line\nhub-rest.yaml rest_command switch\n"
            "hub-state.yaml rest_command sensor switch\nsensor.yaml sensor\n");
}

// The value of "Key: value" in an example, for the one line that has it.
std::string YamlValue(const std::string& Text, const std::string& Key) {
  std::smatch Match;
  const std::regex Line("\n *" + Key + ": ([^\n]*)");
  return std::regex_search(Text, Match, Line) ? Match.str(1) : "";
}

// The example's command line, with VoloCtl being the one built here.
std::vector<std::string> ExampleCommand(const std::string& CommandLine) {
  std::vector<std::string> Argv;
  std::istringstream Words(CommandLine);
  for (std::string Word; Words >> Word;) Argv.push_back(Argv.empty() && Word == "VoloCtl" ? VoloCtlPath() : Word);
  return Argv;
}

// The examples run against three sockets, each with a MAC address of its
// own, where the socket that an example asks for answers last: Slow delays
// each of its replies.
const std::vector<std::string> kSlow{"--delay-ms", "300"};
const std::string kStrangerMac = "7A-76-19-0B-94-2A";

// The control requests (switch commands) that Socket received, by the state
// byte they ask for: "00" off, "01" on.
std::vector<std::string> Controls(const TSimSocket& Socket) {
  std::vector<std::string> States;
  for (const TLoggedDatagram& Datagram : Socket.Received()) {
    if (Datagram.Hex.substr(8, 4) == "6463") States.push_back(Datagram.Hex.substr(Datagram.Hex.size() - 2));
  }
  return States;
}

// The command-line switches of hub-command-line.yaml, each switched on and
// off while two other sockets answer first: the exit status tells the hub
// whether its switch is done, and only its own socket is switched.
TEST(ExamplesLanTest, CommandLineSwitchesSwitchTheirSocketAndTellByTheExitStatus) {
  const std::string Yaml = ReadFile(kSource + "/docs/examples/hub-command-line.yaml");
  const std::regex OnCommand("\n *command_on: (VoloCtl [^\n]* -o ([^ \n]+))\n *command_off: (VoloCtl [^\n]*)\n");
  std::vector<std::smatch> Switches;
  for (auto It = std::sregex_iterator(Yaml.begin(), Yaml.end(), OnCommand); It != std::sregex_iterator(); ++It) {
    Switches.push_back(*It);
  }
  ASSERT_EQ(Switches.size(), 2u) << "one switch for each of two sockets";
  EXPECT_EQ(YamlValue(Yaml, "command_state"), "") << "a scan cannot tell one socket's state";

  for (const std::smatch& Switch : Switches) {
    const std::string Mac = Switch.str(2);
    SCOPED_TRACE(Mac);
    TSimLan Lan(3);
    auto Stranger = Lan.StartSocket(1, {"--mac", kStrangerMac, "--state", "1"});
    auto Other = Lan.StartSocket(2, {"--mac", Mac == kMac ? "7A-76-19-0B-94-29" : kMac, "--state", "1"});
    std::vector<std::string> Options{"--mac", Mac, "--state", "0"};
    Options.insert(Options.end(), kSlow.begin(), kSlow.end());
    auto Wanted = Lan.StartSocket(3, Options);
    for (const std::string& Command : {Switch.str(1), Switch.str(3)}) {
      const TRunResult Result = Lan.RunInController(ExampleCommand(Command), 20000);
      EXPECT_EQ(Result.ExitStatus, 0) << Command << ": " << Describe(Result);
      EXPECT_EQ(Result.Stdout, "") << Command << ": quiet, and confirmed";
    }
    EXPECT_THAT(Controls(*Wanted), testing::Contains("01"));
    EXPECT_EQ(Controls(*Wanted).back(), "00");
    EXPECT_THAT(Controls(*Stranger), testing::IsEmpty());
    EXPECT_THAT(Controls(*Other), testing::IsEmpty());

    // Its socket gone: the hub learns that the switch failed.
    Wanted->Kill();
    const TRunResult Failed = Lan.RunInController(ExampleCommand(Switch.str(1)), 20000);
    EXPECT_EQ(Failed.ExitStatus, 1) << Describe(Failed);
    EXPECT_EQ(Failed.Stdout, "not found!\n");
    EXPECT_THAT(Controls(*Other), testing::IsEmpty());
  }
}

// The MAC address of each /state/MAC URL in Text, in order, each once.
std::vector<std::string> PolledMacs(const std::string& Text) {
  std::vector<std::string> Macs;
  const std::regex Resource("http://[^\"/\\s]+/state/([0-9A-F]{2}(-[0-9A-F]{2}){5})");
  for (auto It = std::sregex_iterator(Text.begin(), Text.end(), Resource); It != std::sregex_iterator(); ++It) {
    if (std::find(Macs.begin(), Macs.end(), It->str(1)) == Macs.end()) Macs.push_back(It->str(1));
  }
  return Macs;
}

// A hub that uses the HTTP mode's URLs of Text (192.0.2.1 is the controller)
// with User, against three sockets where those it polls answer after a
// stranger: for each socket polled, its state follows the switch commands of
// the same MAC address, and the stranger is never switched.
void CheckRestHub(const std::string& Text, const std::string& User, std::size_t Polled) {
  const std::vector<std::string> Macs = PolledMacs(Text);
  ASSERT_EQ(Macs.size(), Polled);
  TSimLan Lan(3);
  auto Stranger = Lan.StartSocket(1, {"--mac", kStrangerMac, "--state", "1"});
  std::vector<std::unique_ptr<TSimSocket>> Sockets;
  for (std::size_t I = 0; I < Macs.size(); ++I) {
    std::vector<std::string> Options{"--mac", Macs[I], "--state", I == 0 ? "0" : "1"};
    Options.insert(Options.end(), kSlow.begin(), kSlow.end());
    Sockets.push_back(Lan.StartSocket(static_cast<int>(I) + 2, Options));
  }
  if (Macs.size() < 2) Sockets.push_back(Lan.StartSocket(3, {"--mac", "7A-76-19-0B-94-2B", "--state", "1"}));
  auto Service = Lan.SpawnInController({VoloCtlPath(), "-l", "8080", "-t", "5", "-a", User + ":hub-secret"});
  ASSERT_TRUE(Service->WaitForStdout("http://localhost:8080/\n", 10000)) << Service->Stdout();
  auto Get = [&](const std::string& Url) {
    const TRunResult Result = Lan.RunInController({"/usr/bin/curl", "-fsS", "-u", User + ":hub-secret", Url}, 30000);
    EXPECT_EQ(Result.ExitStatus, 0) << Url << ": " << Describe(Result);
    return Result.Stdout;
  };
  for (const std::string& Mac : Macs) {
    const std::string Base = "http://192.0.2.1:8080/";
    for (const std::string Command : {"on", "off"}) {
      const std::string Url = Base + Command + "/" + Mac;
      EXPECT_NE(Text.find("\"" + Url + "\""), std::string::npos) << "no command for " << Url;
      EXPECT_EQ(Get(Url), "{\"result\": true}");
      EXPECT_THAT(Get(Base + "state/" + Mac),
                  testing::HasSubstr("\"mac\": \"" + Mac + "\", \"state\": \"" + Command + "\"}"));
    }
  }
  EXPECT_THAT(Controls(*Stranger), testing::IsEmpty());
  Service->Signal(SIGTERM);
  const TRunResult End = Service->Wait(10000);
  EXPECT_FALSE(End.TimedOut);
  EXPECT_EQ(End.ExitStatus, 0);
}

TEST(ExamplesLanTest, HubPollsEachSocketsStateAndSwitchesIt) {
  const std::string Yaml = ReadFile(kSource + "/docs/examples/hub-state.yaml");
  CheckRestHub(Yaml, YamlValue(Yaml, "username"), 2);
}

// The sensor of sensor.yaml beside the switch of hub-rest.yaml, as the
// latter's comment tells.
TEST(ExamplesLanTest, RestSwitchWithItsSensorFollowsItsSocket) {
  const std::string Sensor = ReadFile(kSource + "/docs/examples/sensor.yaml");
  const std::string Rest = ReadFile(kSource + "/docs/examples/hub-rest.yaml");
  EXPECT_THAT(Rest, testing::HasSubstr("sensor.desk_lamp_state"));
  EXPECT_THAT(Sensor, testing::HasSubstr("name: Desk lamp state"));
  EXPECT_EQ(YamlValue(Sensor, "username"), YamlValue(Rest, "username"));
  CheckRestHub(Sensor + Rest, YamlValue(Rest, "username"), 1);
}

TEST(ExamplesLanTest, FlowReadsAndSwitchesItsSocket) {
  CheckRestHub(ReadFile(kSource + "/docs/examples/flow.json"), "guest", 1);
}

TEST(ExamplesLanTest, CurlExampleReadsAndSwitchesItsSocketThroughTheHttpMode) {
  TSimLan Lan(3);
  auto Stranger = Lan.StartSocket(1, {"--mac", kStrangerMac, "--state", "1"});
  auto Other = Lan.StartSocket(2, {"--mac", "7A-76-19-0B-94-29", "--state", "1"});
  std::vector<std::string> Options{"--mac", kMac, "--state", "0"};
  Options.insert(Options.end(), kSlow.begin(), kSlow.end());
  auto Socket = Lan.StartSocket(3, Options);
  auto Service = Lan.SpawnInController({VoloCtlPath(), "-l", "8080", "-t", "5", "-a", "guest:he:llo"});
  ASSERT_TRUE(Service->WaitForStdout("http://localhost:8080/\n", 10000)) << Service->Stdout();

  const std::string Curl = kSource + "/docs/examples/curl.sh";
  const TRunResult Result =
      Lan.RunInController({"/bin/sh", Curl, "http://127.0.0.1:8080", kMac, "guest:he:llo"}, 30000);
  EXPECT_EQ(Result.ExitStatus, 0) << Describe(Result);
  const std::vector<std::string> Answers = Lines(Result.Stdout);
  ASSERT_EQ(Answers.size(), 4u) << Result.Stdout;
  for (const std::string& Mac : {kStrangerMac, std::string("7A-76-19-0B-94-29"), kMac}) {
    EXPECT_THAT(Answers[0], testing::HasSubstr("\"mac\": \"" + Mac + "\"")) << "the list of sockets";
  }
  EXPECT_EQ(Answers[1], "{\"result\": true, \"ip\": \"192.0.2.13\", \"mac\": \"" + kMac + "\", \"state\": \"off\"}");
  EXPECT_EQ(Answers[2], "{\"result\": true}");
  EXPECT_EQ(Answers[3], "{\"result\": true}");
  EXPECT_THAT(Controls(*Socket), testing::Contains("01"));
  EXPECT_EQ(Controls(*Socket).back(), "00");
  EXPECT_THAT(Controls(*Stranger), testing::IsEmpty());
  EXPECT_THAT(Controls(*Other), testing::IsEmpty());

  // Wrong credentials: curl fails on the 401, and so does the script.
  const TRunResult Refused = Lan.RunInController({"/bin/sh", Curl, "http://127.0.0.1:8080", kMac, "guest:he"}, 30000);
  EXPECT_NE(Refused.ExitStatus, 0);
  EXPECT_EQ(Refused.Stdout, "");
  EXPECT_THAT(Refused.Stderr, testing::HasSubstr("401"));

  // The service's way to stop it: SIGTERM ends it cleanly, with status 0.
  Service->Signal(SIGTERM);
  const TRunResult End = Service->Wait(10000);
  EXPECT_FALSE(End.TimedOut);
  EXPECT_EQ(End.ExitStatus, 0);
}

struct RootScriptCase {
  std::string Name;
  std::string Script;  // under the source tree
  bool TakesBuildDir;  // its first argument is the build directory
};

void PrintTo(const RootScriptCase& Case, std::ostream* Stream) { *Stream << Case.Script; }

class RootScriptTest : public testing::TestWithParam<RootScriptCase> {};

// Run by another user, a script that needs root says so on one line and ends
// with status 2 before it installs or builds anything: the build directory it
// was given, in a directory that user may write, is never made.
TEST_P(RootScriptTest, RefusesAnotherUserAtOnce) {
  const std::string Setpriv = FindProgram("setpriv");
  ASSERT_FALSE(Setpriv.empty()) << "setpriv (util-linux) is missing";
  TTempDir Dir;
  fs::permissions(Dir.Path, fs::perms::all);
  const std::string Build = Dir.Path + "/build";
  std::vector<std::string> Argv{Setpriv, "--reuid=65534", "--regid=65534", "--clear-groups",
                                kSource + "/" + GetParam().Script};
  if (GetParam().TakesBuildDir) Argv.push_back(Build);

  const TRunResult Result = RunProgram(Argv);
  EXPECT_EQ(Result.ExitStatus, 2) << Describe(Result);
  EXPECT_EQ(Result.Stdout, "");
  EXPECT_THAT(Lines(Result.Stderr), testing::ElementsAre(testing::HasSubstr("needs root"))) << Result.Stderr;
  EXPECT_FALSE(fs::exists(Build));
}

INSTANTIATE_TEST_SUITE_P(Table, RootScriptTest,
                         testing::Values(RootScriptCase{"Demo", "scripts/demo", true},
                                         RootScriptCase{"Package", "scripts/package", true},
                                         RootScriptCase{"Test", "scripts/test", false}),
                         [](const testing::TestParamInfo<RootScriptCase>& Info) { return Info.param.Name; });

}  // namespace
