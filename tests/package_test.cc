// The Debian package and the executable as a distribution's packager checks
// them: lintian on the package from cpack, hardening-check on the built and
// the packaged VoloCtl, and what the maintainer scripts ask of systemd on
// install, upgrade, removal and purge.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/support/build_tree.h"
#include "tests/support/test_names.h"
#include "tests/support/tree_paths.h"

namespace {

class PackageTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string Error;
    Deb = BuildPackage(Stage.Path, Error);
    ASSERT_FALSE(Deb.empty()) << Error;
  }

  // The executable of the package, unpacked.
  std::string PackagedVoloCtl() {
    const std::string Unpacked = Stage.Path + "/unpacked";
    EXPECT_EQ(RunProgram({FindProgram("dpkg-deb"), "-x", Deb, Unpacked}).ExitStatus, 0);
    return Unpacked + "/usr/bin/VoloCtl";
  }

  TTempDir Stage;
  std::string Deb;
};

TEST_F(PackageTest, LintianReportsNoErrorAndNoWarning) {
  const std::string Lintian = FindProgram("lintian");
  ASSERT_FALSE(Lintian.empty()) << "lintian is missing: run scripts/setup";
  // --info explains each tag, so that a failure says what to mend.
  const TRunResult Result = RunProgram({Lintian, "--info", "--fail-on", "error,warning", Deb});
  std::vector<std::string> Tags;
  for (const std::string& Line : Lines(Result.Stdout)) {
    if (Line.starts_with("E: ") || Line.starts_with("W: ")) Tags.push_back(Line);
  }
  EXPECT_THAT(Tags, testing::IsEmpty()) << Result.Stdout;
  EXPECT_EQ(Result.ExitStatus, 0) << Describe(Result);
}

// The five properties that hardening-check must find in the executable, as it
// names them. Stack clash protection and control-flow integrity are built in
// too (-fstack-clash-protection, -fcf-protection), but hardening-check cannot
// tell: it sees no stack probes in a program without large frames, and it
// wants the control-flow note that Debian 12's C start-up files lack.
const std::vector<std::string> kHardening{"Position Independent Executable", "Stack protected",
                                          "Fortify Source functions", "Read-only relocations", "Immediate binding"};

void ExpectHardened(const std::string& Executable) {
  const std::string Check = FindProgram("hardening-check");
  ASSERT_FALSE(Check.empty()) << "hardening-check is missing: run scripts/setup";
  const TRunResult Result = RunProgram({Check, Executable});
  const std::vector<std::string> Report = Lines(Result.Stdout);
  for (const std::string& Property : kHardening) {
    EXPECT_THAT(Report, testing::Contains(testing::StartsWith(" " + Property + ": yes")))
        << Executable << ": " << Result.Stdout;
  }
}

TEST_F(PackageTest, HardeningCheckFindsTheBuiltAndThePackagedExecutableHardened) {
  ExpectHardened(VoloCtlPath());
  ExpectHardened(PackagedVoloCtl());
}

// One run of a maintainer script as dpkg makes it, and the calls of systemd's
// tools that it must make, in order.
struct MaintainerCase {
  std::string Script;  // in packaging/
  std::vector<std::string> Arguments;
  bool SystemdRunning;  // whether /run/systemd/system exists
  std::vector<std::string> Calls;
};

// Failure reports show the script's command line.
void PrintTo(const MaintainerCase& Case, std::ostream* Out) {
  *Out << Case.Script;
  for (const std::string& Argument : Case.Arguments) *Out << ' ' << Argument;
  if (!Case.SystemdRunning) *Out << " (systemd not running)";
}

class MaintainerScripts : public testing::TestWithParam<MaintainerCase> {};

TEST_P(MaintainerScripts, CallSystemdAsDebianPackagesDo) {
  const MaintainerCase& Case = GetParam();
  TTempDir Stage;
  // Stand-ins that log their arguments; "was-enabled" answers yes, as on a
  // first install. rm and rmdir too: a purge must not reach this machine's /etc.
  const std::string Log = Stage.Path + "/calls";
  for (const char* Tool : {"deb-systemd-helper", "deb-systemd-invoke", "systemctl", "rm", "rmdir"}) {
    const std::string Path = Stage.Path + "/" + Tool;
    WriteFile(Path, "#!/bin/sh\necho \"" + std::string(Tool) + " $*\" >>" + Log + "\n");
    ASSERT_EQ(chmod(Path.c_str(), 0755), 0);
  }
  // A mount namespace of its own with an empty /run, so that whether systemd
  // runs is the case's choice and nothing reaches the machine's systemd.
  const std::string Command = std::string("mount -t tmpfs tmpfs /run && ") +
                              (Case.SystemdRunning ? "mkdir -p /run/systemd/system && " : "") + "PATH=" +
                              Stage.Path + ":$PATH exec /bin/sh \"$@\"";
  std::vector<std::string> Argv{FindProgram("unshare"), "--mount", "--propagation", "private", "/bin/sh", "-c",
                                Command, "sh", SourceDir() + "/packaging/" + Case.Script};
  Argv.insert(Argv.end(), Case.Arguments.begin(), Case.Arguments.end());
  const TRunResult Result = RunProgram(Argv);
  EXPECT_EQ(Result.ExitStatus, 0) << Describe(Result);
  EXPECT_EQ(Lines(ReadFile(Log)), Case.Calls);
}

const std::string kUnit = "voloctl.service";

INSTANTIATE_TEST_SUITE_P(
    Table, MaintainerScripts,
    testing::Values(
        MaintainerCase{"postinst",
                       {"configure"},
                       true,
                       {"deb-systemd-helper unmask " + kUnit, "deb-systemd-helper --quiet was-enabled " + kUnit,
                        "deb-systemd-helper enable " + kUnit, "systemctl --system daemon-reload",
                        "deb-systemd-invoke start " + kUnit}},
        // An upgrade restarts the service on the new executable.
        MaintainerCase{"postinst",
                       {"configure", "0.9.0.0"},
                       true,
                       {"deb-systemd-helper unmask " + kUnit, "deb-systemd-helper --quiet was-enabled " + kUnit,
                        "deb-systemd-helper enable " + kUnit, "systemctl --system daemon-reload",
                        "deb-systemd-invoke restart " + kUnit}},
        // Without a running systemd (a chroot, a container) only the enablement.
        MaintainerCase{"postinst",
                       {"configure"},
                       false,
                       {"deb-systemd-helper unmask " + kUnit, "deb-systemd-helper --quiet was-enabled " + kUnit,
                        "deb-systemd-helper enable " + kUnit}},
        MaintainerCase{"prerm", {"remove"}, true, {"deb-systemd-invoke stop " + kUnit}},
        // On an upgrade it keeps running until postinst restarts it.
        MaintainerCase{"prerm", {"upgrade", "1.0.0.0"}, true, {}},
        // Removal masks nothing, as Debian 12's debhelper: a later install,
        // also one from source, can start the unit.
        MaintainerCase{"postrm", {"remove"}, true, {"systemctl --system daemon-reload"}},
        // A purge also takes the administrator's credentials away.
        MaintainerCase{"postrm",
                       {"purge"},
                       true,
                       {"deb-systemd-helper purge " + kUnit, "rm -f /etc/voloctl/credentials", "rmdir /etc/voloctl"}},
        MaintainerCase{"postrm", {"upgrade", "1.0.0.0"}, true, {}}),
    [](const auto& Info) {
      return CaseName(Info.index, Info.param.Script + " " + Info.param.Arguments[0] +
                                      (Info.param.SystemdRunning ? "" : " without systemd"));
    });

}  // namespace
