// The Debian package and the executable as a distribution's packager checks
// them: lintian on the package from cpack, and hardening-check on the built
// and the packaged VoloCtl.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/build_tree.h"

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

}  // namespace
