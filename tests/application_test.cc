#include "platform/application.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/test_names.h"

namespace {

const char* const kShort = "h o: f: s t: p: l: a: q";
const char* const kLong = "help on: off: scan timeout: port: listen: auth: quiet";

// The framework with a run that counts iterations and can fail on demand.
class TProbe : public TCustomApplication {
 public:
  using TCustomApplication::TCustomApplication;
  int Iterations = 0;
  int FailAt = -1;
  int EndAt = 3;

 protected:
  void DoRun() override {
    ++Iterations;
    if (Iterations == FailAt) throw std::runtime_error("boom");
    if (Iterations >= EndAt) Terminate();
  }
};

struct CheckCase {
  std::vector<std::string> Args;
  bool Accepted;
};

class OptionCheck : public testing::TestWithParam<CheckCase> {};

TEST_P(OptionCheck, AcceptsExactlyTheFourArgumentForms) {
  TProbe App(GetParam().Args);
  EXPECT_EQ(App.CheckOptions(kShort, kLong).empty(), GetParam().Accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OptionCheck,
    testing::Values(CheckCase{{}, true}, CheckCase{{"-s"}, true}, CheckCase{{"-s", "extra"}, true},
                    CheckCase{{"-h", "-s"}, true}, CheckCase{{"-h", "-x"}, false}, CheckCase{{"-x"}, false},
                    CheckCase{{"-o"}, false}, CheckCase{{"-o", ""}, false}, CheckCase{{"-o", "-s"}, false},
                    CheckCase{{"-o", "AB"}, true}, CheckCase{{"--scan"}, true}, CheckCase{{"--scan=1"}, false},
                    CheckCase{{"--on=7A-76-19-0B-94-28"}, true}, CheckCase{{"--on="}, true},
                    CheckCase{{"--on"}, false}, CheckCase{{"--timeout=30", "-s"}, true},
                    CheckCase{{"-"}, false}, CheckCase{{"--"}, false}, CheckCase{{"--SCAN"}, false},
                    CheckCase{{"-S"}, false}, CheckCase{{"-qs"}, true}, CheckCase{{"-qt", "5"}, true},
                    CheckCase{{"-tq", "5"}, false}, CheckCase{{"-t", "-5"}, false},
                    CheckCase{{"-a", "-x:y"}, false}, CheckCase{{"-t", "3", "-t", "5", "-s"}, true},
                    CheckCase{{"--bogus"}, false}, CheckCase{{"-l", "8080", "-s"}, true}),
    [](const auto& Info) { return CaseName(Info.index, Info.param.Args); });

TEST(OptionTest, MatchesLetterOrLongNameButNotCombinedLetters) {
  TProbe App({"--timeout=30", "-qs", "--listen", "-o", "AB"});
  EXPECT_TRUE(App.HasOption('t', "timeout"));
  EXPECT_TRUE(App.HasOption('l', "listen"));
  EXPECT_TRUE(App.HasOption('o', "on"));
  EXPECT_FALSE(App.HasOption('q', "quiet"));
  EXPECT_FALSE(App.HasOption('s', "scan"));
}

TEST(OptionTest, ValueArgumentsAreNotOptions) {
  TProbe App({"-a", "scan"});
  EXPECT_FALSE(App.HasOption('s', "scan"));
}

struct ValueCase {
  std::vector<std::string> Args;
  char Letter;
  std::string Expected;
};

class OptionValue : public testing::TestWithParam<ValueCase> {};

TEST_P(OptionValue, IsLookedUpByTheLetterAlone) {
  TProbe App(GetParam().Args);
  EXPECT_EQ(App.GetOptionValue(GetParam().Letter), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OptionValue,
    testing::Values(ValueCase{{"-t", "3", "-t", "5"}, 't', "5"}, ValueCase{{"--timeout=30"}, 't', ""},
                    ValueCase{{"--listen=8080"}, 'l', ""}, ValueCase{{"-t"}, 't', ""},
                    ValueCase{{"-t", "-s"}, 't', ""}, ValueCase{{"-qt", "5"}, 't', ""},
                    ValueCase{{"-a", "guest:hello"}, 'a', "guest:hello"}, ValueCase{{"-o", "AB", "-f", "CD"}, 'f', "CD"}),
    [](const auto& Info) { return CaseName(Info.index, Info.param.Args); });

struct IntCase {
  std::string Text;
  int32_t Expected;
};

class StrToInt : public testing::TestWithParam<IntCase> {};

TEST_P(StrToInt, ReadsPlainDecimalOrGivesTheDefault) {
  EXPECT_EQ(StrToIntDef(GetParam().Text, 15), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(Table, StrToInt,
                         testing::Values(IntCase{"30", 30}, IntCase{"+7", 7}, IntCase{"-3", -3}, IntCase{"0", 0},
                                         IntCase{"2147483647", 2147483647}, IntCase{"2147483648", 15},
                                         IntCase{"abc", 15}, IntCase{"", 15}, IntCase{"12abc", 15},
                                         IntCase{" 12", 15}, IntCase{"+", 15}, IntCase{"+-5", 15},
                                         IntCase{"0x10", 15}),
    [](const auto& Info) { return CaseName(Info.index, Info.param.Text); });

TEST(RunLoop, CallsDoRunUntilTheRunIsEnded) {
  TProbe App(std::vector<std::string>{});
  App.Run();
  EXPECT_EQ(App.Iterations, 3);
}

TEST(RunLoop, ReportsAnEscapingErrorAndStopsWhenAskedTo) {
  TProbe App(std::vector<std::string>{});
  App.StopOnException = true;
  App.FailAt = 2;
  testing::internal::CaptureStdout();
  App.Run();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "runtime_error: boom\n");
  EXPECT_EQ(App.Iterations, 2);
}

TEST(RunLoop, GoesOnAfterAnErrorWithoutStopOnException) {
  TProbe App(std::vector<std::string>{});
  App.FailAt = 1;
  testing::internal::CaptureStdout();
  App.Run();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(App.Iterations, 3);
}

}  // namespace
