/*
 * Checks how an executable's path is reduced to its file name and to that name without extension,
 * and how the program title is built from the result. One table of paths drives both functions,
 * and a separate test applies them to the running test binary itself.
 */
#include "common/program_name.h"

#include <gtest/gtest.h>

#include <string>

#include "common/version.h"
#include "platform/exe_path.h"
#include "tests/support/test_names.h"

namespace {

struct NameCase {
  std::string Path;
  std::string Name;
  // Name less its extension, the text from the last dot on: for "..voloctl" that is ".voloctl",
  // which leaves ".".
  std::string BaseName;
};

// Googletest finds this by argument-dependent lookup, so it must stay in NameCase's namespace.
void PrintTo(const NameCase& Case, std::ostream* Out) { *Out << Case.Path; }

class ProgramNameTable : public testing::TestWithParam<NameCase> {};

TEST_P(ProgramNameTable, SplitsDirectoryAndExtension) {
  const NameCase& Case = GetParam();
  EXPECT_EQ(ProgramName(Case.Path), Case.Name);
  EXPECT_EQ(ProgramBaseName(Case.Path), Case.BaseName);
}

// Googletest needs unique test names without punctuation such as slashes, so the generator passes
// the index and path through CaseName.
INSTANTIATE_TEST_SUITE_P(
    Paths, ProgramNameTable,
    testing::Values(NameCase{"/usr/local/bin/VoloCtl", "VoloCtl", "VoloCtl"},
                    NameCase{"/usr/local/bin/voloctl", "voloctl", "voloctl"},
                    NameCase{"/opt/volo/voloctl.bin", "voloctl.bin", "voloctl"},
                    // The extension's first occurrence goes, not its last.
                    NameCase{"/tmp/a.x.b.x", "a.x.b.x", "a.b.x"},
                    // A leading dot starts no extension.
                    NameCase{"/home/u/.voloctl", ".voloctl", ".voloctl"},
                    NameCase{"/home/u/.volo.ctl", ".volo.ctl", ".volo"},
                    // Only the last dot counts, even right after a leading one.
                    NameCase{"/x/..voloctl", "..voloctl", "."},
                    NameCase{"/x/voloctl.", "voloctl.", "voloctl"},
                    // Dots in directories are no extension.
                    NameCase{"/dir.with.dots/voloctl", "voloctl", "voloctl"},
                    NameCase{"/dir.d/", "", ""},
                    // A backslash separates directories too.
                    NameCase{"C:\\Program Files\\VoloCtl.exe", "VoloCtl.exe", "VoloCtl"},
                    NameCase{"/a\\b/c.d\\e", "e", "e"},
                    NameCase{"voloctl.tar.gz", "voloctl.tar.gz", "voloctl.tar"},
                    NameCase{"", "", ""}),
    [](const auto& Info) { return CaseName(Info.index, Info.param.Path); });

TEST(ProgramTitle, IsBaseNameAndVersionOfThisExecutable) {
  EXPECT_EQ(ProgramTitle(), ProgramBaseName(ExecutablePath()) + " v" + GetFileVersion());
  // The literal also catches an error common to both sides above; renaming the test binary or
  // changing its version means updating it.
  EXPECT_EQ(ProgramTitle(), "program_name_test v1.0.0.0");
}

}  // namespace
