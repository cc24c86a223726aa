// Installing VoloCtl for real: cmake --install into a staging tree, and the
// Debian package: exactly the installed files, each with its content and
// mode, the administrator's settings kept, and a stripped program that runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/build_tree.h"
#include "tests/support/install_layout.h"
#include "tests/support/tree_paths.h"

namespace {

namespace fs = std::filesystem;

const std::string kSource = SourceDir();
const std::string kBuild = BinaryDir();

class InstallTest : public testing::Test {
 protected:
  TTempDir Stage;
};

TEST_F(InstallTest, PutsEveryFileUnderDestdirAndPrefix) {
  const TRunResult Result = InstallStaged(Stage.Path);
  ASSERT_EQ(Result.ExitStatus, 0) << Describe(Result);

  // Exactly these: a test binary or the simulator installed by mistake fails.
  EXPECT_EQ(FilesUnder(Stage.Path), ExpectedFiles(kInstallPrefix));
  const std::string Root = Stage.Path + kInstallPrefix;
  EXPECT_EQ(Gunzip(Root + "/share/man/man1/VoloCtl.1.gz"), DatedManual());
  EXPECT_EQ(ReadFile(Root + "/share/bash-completion/completions/VoloCtl"),
            ReadFile(kSource + "/packaging/VoloCtl.bash-completion"));
  EXPECT_EQ(Gunzip(Root + "/share/doc/voloctl/changelog.gz"), ReadFile(kSource + "/packaging/changelog"));
  EXPECT_EQ(ReadFile(Root + "/share/doc/voloctl/copyright"), ReadFile(kSource + "/packaging/copyright"));
  const std::string Environment = Stage.Path + EnvironmentPath(kInstallPrefix);
  EXPECT_EQ(ReadFile(Environment), ReadFile(kSource + "/packaging/voloctl.default"));

  // The installed program runs; the help mode touches no network.
  const TRunResult Help = RunProgram({Root + "/bin/VoloCtl", "-h"});
  EXPECT_EQ(Help.ExitStatus, 0);
  EXPECT_EQ(Help.Stdout, ReadFile(kSource + "/tests/data/usage.golden"));
}

TEST_F(InstallTest, AnInstallKeepsTheEnvironmentFileOfTheAdministrator) {
  ASSERT_EQ(InstallStaged(Stage.Path).ExitStatus, 0);
  const std::string Environment = Stage.Path + EnvironmentPath(kInstallPrefix);
  WriteFile(Environment, "VOLO_PORT=8081\n");
  const TRunResult Again = InstallStaged(Stage.Path);
  ASSERT_EQ(Again.ExitStatus, 0) << Describe(Again);
  EXPECT_EQ(ReadFile(Environment), "VOLO_PORT=8081\n");
}

TEST_F(InstallTest, StripShrinksOnlyTheStrippedInstall) {
  const auto BuiltSize = fs::file_size(kBuild + "/app/VoloCtl");
  const std::string Installed = Stage.Path + kInstallPrefix + "/bin/VoloCtl";
  ASSERT_EQ(InstallStaged(Stage.Path).ExitStatus, 0);
  EXPECT_EQ(fs::file_size(Installed), BuiltSize);
  const TRunResult Stripped = InstallStaged(Stage.Path, true);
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
  // The MQTT client library, which the MQTT mode loads when it starts, then
  // what dpkg-shlibdeps finds: the readiness datagram needs no library, and
  // the C++ library is linked in, but in sanitized builds, whose runtimes
  // want the shared one (and bring their own).
  const std::string Depends = RunProgram({Dpkg, "-f", Deb, "Depends"}).Stdout;
  EXPECT_THAT(Depends, testing::StartsWith("libmosquitto1, "));
  EXPECT_THAT(Depends, testing::HasSubstr("libc6 (>= "));
  EXPECT_THAT(Depends, testing::Not(testing::HasSubstr("libsystemd0")));
  if (CacheValue("VOLO_SANITIZE").empty()) {
    // Nothing else is loaded with the program.
    EXPECT_THAT(Depends, testing::MatchesRegex("libmosquitto1, libc6 \\(>= [0-9.]+\\)\n"));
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

}  // namespace
