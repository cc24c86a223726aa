// The bash completion: it offers the short options of the usage text and
// nothing for their values.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/build_tree.h"
#include "tests/support/install_layout.h"
#include "tests/support/tree_paths.h"

namespace {

const std::string kSource = SourceDir();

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

}  // namespace
