// The installed systemd unit and its settings check: the unit's lines and
// where an install puts it, systemd-analyze's verdict on it, and the check of
// the settings file that runs before VoloCtl.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/build_tree.h"
#include "tests/support/install_layout.h"
#include "tests/support/sim_lan.h"
#include "tests/support/test_names.h"

namespace {

class InstallTest : public testing::Test {
 protected:
  TTempDir Stage;
};

TEST_F(InstallTest, UnitRunsTheInstalledProgramWithSettingsAndCredentialsFromFilesOfTheirOwn) {
  ASSERT_EQ(InstallStaged(Stage.Path).ExitStatus, 0);
  const std::string Unit = ReadFile(Stage.Path + UnitPath(kInstallPrefix));
  const std::vector<std::string> UnitLines = Lines(Unit);
  for (const std::string& Line :
       {std::string("Type=notify"), ExecStart(kInstallPrefix),
        std::string("Environment=VOLO_PORT=8080 VOLO_TIMEOUT=15 VOLO_BIND= VOLO_MQTT= VOLO_REFRESH=30"),
        "EnvironmentFile=-" + EnvironmentPath(kInstallPrefix),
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
           {kInstallPrefix, kInstallPrefix + "/lib/systemd/system/voloctl.service"},
           {"/usr", "/lib/systemd/system/voloctl.service"}}) {
    TTempDir Root;
    const TRunResult Result = Install(Root.Path, Prefix);
    ASSERT_EQ(Result.ExitStatus, 0) << Describe(Result);
    EXPECT_THAT(FilesUnder(Root.Path), testing::Contains(Unit)) << Prefix;
    EXPECT_THAT(Lines(ReadFile(Root.Path + Unit)), testing::Contains(ExecStart(Prefix))) << Prefix;
    EXPECT_THAT(FilesUnder(Root.Path), testing::Contains(SettingsCheckPath(Prefix))) << Prefix;
  }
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
  ASSERT_EQ(InstallStaged(Root).ExitStatus, 0);
  // verify checks that ExecStart names an executable: point it at the staged
  // one, and "man:VoloCtl(1)" at the staged manual page when man is there.
  const std::string Check = SettingsCheckPath(kInstallPrefix);
  std::string Unit = ReadFile(Root + UnitPath(kInstallPrefix));
  Unit.replace(Unit.find("=" + Check) + 1, Check.size(), Root + Check);
  const std::string Copy = Stage.Path + "/voloctl.service";
  WriteFile(Copy, Unit);
  std::vector<std::string> Argv{"/usr/bin/env", "MANPATH=" + Root + kInstallPrefix + "/share/man", Analyze, "verify"};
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
  ASSERT_EQ(InstallStaged(Stage.Path).ExitStatus, 0);
  const std::string Unit = ReadFile(Stage.Path + UnitPath(kInstallPrefix));
  ASSERT_THAT(Lines(Unit), testing::Contains(ExecStart(kInstallPrefix)));
  std::vector<std::string> Argv{"/usr/bin/env", "-i"};
  Argv.insert(Argv.end(), GetParam().Settings.begin(), GetParam().Settings.end());
  Argv.insert(Argv.end(), {Stage.Path + SettingsCheckPath(kInstallPrefix), "/etc/default/voloctl", "/bin/echo", "ran", "$1"});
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
  ASSERT_EQ(InstallStaged(Stage.Path).ExitStatus, 0);
  for (const std::string Address : {"", "0.0.0.0", "127.0.0.1", "192.0.2.255", "255.255.255.255", "256.0.0.1",
                                    "1.2.3", "1.2.3.4.5", "01.2.3.4", "1.2.3.4 ", " 1.2.3.4", "1..2.3", "0x7f.0.0.1",
                                    "::1", "1.2.3.-4", "1.2.3.4/24"}) {
    const TRunResult Checked = RunProgram({"/usr/bin/env", "-i", "VOLO_BIND=" + Address,
                                           Stage.Path + SettingsCheckPath(kInstallPrefix), "/etc/default/voloctl",
                                           "/bin/true"});
    const TRunResult Run = RunProgram({VoloCtlPath(), "--bind=" + Address, "-h"});
    EXPECT_EQ(Checked.ExitStatus, Run.ExitStatus) << "\"" << Address << "\": " << Describe(Checked) << Describe(Run);
  }
}

}  // namespace
