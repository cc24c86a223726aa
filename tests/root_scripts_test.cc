// The scripts that need root refuse another user at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/build_tree.h"
#include "tests/support/tree_paths.h"

namespace {

namespace fs = std::filesystem;

const std::string kSource = SourceDir();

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
