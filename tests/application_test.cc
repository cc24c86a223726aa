/*
 * Tests the command-line application framework: how it checks and looks up options, how it turns
 * text into numbers, and how its run loop ends or reports errors. The option tests build a TProbe
 * from an argument list and query it without running it; the loop tests run it and count its
 * iterations. The error report test uses a subclass of its own that throws what the case gives,
 * and compares the captured standard output.
 */
#include "platform/application.h"

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>
#include <cerrno>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/test_names.h"

namespace volo_test::inner {
// An error class deep in namespaces.
class EDeepError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A template that is no wrapper: its argument is a number.
template <int Code>
class ECodedError : public std::runtime_error {
 public:
  ECodedError() : std::runtime_error("code " + std::to_string(Code)) {}
};
}  // namespace volo_test::inner

namespace {

// A colon marks an option that takes a value: -o needs one, -s does not. Both lists name the
// options in the same order.
const char* const kShort = "h o: f: s t: p: l: a: q";
const char* const kLong = "help on: off: scan timeout: port: listen: auth: quiet";

// The framework with a run that counts iterations and can fail on demand.
class TProbe : public TCustomApplication {
 public:
  using TCustomApplication::TCustomApplication;
  int Iterations = 0;
  // DoRun counts from 1, so -1 never matches.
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

// A short option takes its value from the next argument, so -qt 5 passes, as t comes last, but -tq
// 5 does not. An argument that starts with a dash is no value, which rejects -t -5 and -a -x:y. An
// empty value is rejected after -o but accepted in --on=. Names are case-sensitive, and a plain
// argument such as extra is let through.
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

// CheckOptions accepts -qs, yet HasOption finds neither letter in it. It does find --listen,
// although the value is missing.
TEST(OptionTest, MatchesLetterOrLongNameButNotCombinedLetters) {
  TProbe App({"--timeout=30", "-qs", "--listen", "-o", "AB"});
  EXPECT_TRUE(App.HasOption('t', "timeout"));
  EXPECT_TRUE(App.HasOption('l', "listen"));
  EXPECT_TRUE(App.HasOption('o', "on"));
  EXPECT_FALSE(App.HasOption('q', "quiet"));
  EXPECT_FALSE(App.HasOption('s', "scan"));
}

// Here scan is the value of -a; without dashes it does not match the long name.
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

// The last -t wins, giving 5 rather than 3. The long forms yield nothing because no long name is
// passed to the lookup, and -qt 5 yields nothing although CheckOptions accepts it. An option that
// follows, as in -t -s, is not taken for the value.
INSTANTIATE_TEST_SUITE_P(
    Table, OptionValue,
    testing::Values(ValueCase{{"-t", "3", "-t", "5"}, 't', "5"}, ValueCase{{"--timeout=30"}, 't', ""},
                    ValueCase{{"--listen=8080"}, 'l', ""}, ValueCase{{"-t"}, 't', ""},
                    ValueCase{{"-t", "-s"}, 't', ""}, ValueCase{{"-qt", "5"}, 't', ""},
                    ValueCase{{"-a", "guest:hello"}, 'a', "guest:hello"}, ValueCase{{"-o", "AB", "-f", "CD"}, 'f', "CD"}),
    [](const auto& Info) { return CaseName(Info.index, Info.param.Args); });

struct LongValueCase {
  std::string Name;
  std::vector<std::string> Args;
  std::string Expected;
};

// GoogleTest finds this overload by the argument's type and prints the name where it would
// otherwise dump the bytes.
void PrintTo(const LongValueCase& Case, std::ostream* Out) { *Out << Case.Name; }

class OptionValueLongForm : public testing::TestWithParam<LongValueCase> {};

TEST_P(OptionValueLongForm, IsTheLastOfTheShortAndTheLongForm) {
  TProbe App(GetParam().Args);
  EXPECT_EQ(App.GetOptionValue('a', "auth"), GetParam().Expected);
}

// Position decides, not form: of a:b and c:d the later one is returned in either order. The value
// starts after the first equals sign, so u:p=q stays whole, and --authx must not match by its
// prefix.
INSTANTIATE_TEST_SUITE_P(
    Table, OptionValueLongForm,
    testing::Values(LongValueCase{"LongForm", {"-l", "8080", "--auth=user:pass"}, "user:pass"},
                    LongValueCase{"ShortForm", {"-a", "user:pass"}, "user:pass"},
                    LongValueCase{"LongAfterShort", {"-a", "a:b", "--auth=c:d"}, "c:d"},
                    LongValueCase{"ShortAfterLong", {"--auth=c:d", "-a", "a:b"}, "a:b"},
                    LongValueCase{"EmptyLongValue", {"--auth="}, ""},
                    LongValueCase{"ValueKeepsItsEquals", {"--auth=u:p=q"}, "u:p=q"},
                    LongValueCase{"AnotherLongName", {"--authx=u:p"}, ""},
                    LongValueCase{"NoValue", {"-q"}, ""}),
    [](const testing::TestParamInfo<LongValueCase>& Info) { return Info.param.Name; });

struct IntCase {
  std::string Text;
  int32_t Expected;
};

class StrToInt : public testing::TestWithParam<IntCase> {};

TEST_P(StrToInt, ReadsPlainDecimalOrGivesTheDefault) {
  // No row has 15 as its text, so an expected 15 means that the default was given.
  EXPECT_EQ(StrToIntDef(GetParam().Text, 15), GetParam().Expected);
}

// 2147483647 is the largest int32_t and is read; one more gives the default instead of wrapping.
// So do a leading space, trailing letters and a sign without digits.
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
  // EndAt is 3: the third DoRun calls Terminate, and no fourth follows.
  EXPECT_EQ(App.Iterations, 3);
}

TEST(RunLoop, ReportsAnEscapingErrorAndStopsWhenAskedTo) {
  TProbe App(std::vector<std::string>{});
  App.StopOnException = true;
  App.FailAt = 2;
  testing::internal::CaptureStdout();
  App.Run();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "runtime_error: boom\n");
  // Iteration 2 throws before EndAt is reached, and no third one follows.
  EXPECT_EQ(App.Iterations, 2);
}

// The error report names the error's kind as its class name without
// namespaces; a wrapper template is named by the class it wraps.
struct KindCase {
  std::string Name;
  std::function<void()> Throw;
  std::string Report;
};

void PrintTo(const KindCase& Case, std::ostream* Out) { *Out << Case.Name; }

class ErrorReport : public testing::TestWithParam<KindCase> {};

TEST_P(ErrorReport, NamesTheKindAndTheMessage) {
  class TThrower : public TCustomApplication {
   public:
    explicit TThrower(std::function<void()> Throw) : TCustomApplication({}), Throw(std::move(Throw)) {
      // DoRun throws in each case and nothing here calls Terminate, so without this the loop would
      // go on.
      StopOnException = true;
    }

   protected:
    void DoRun() override { Throw(); }

   private:
    std::function<void()> Throw;
  } App(GetParam().Throw);
  testing::internal::CaptureStdout();
  App.Run();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), GetParam().Report);
}

// boost::throw_exception and std::throw_with_nested throw a type derived from the error given, so
// the first and the NestedWrapper case check that the wrapped class is named. ECodedError has a
// number for its argument, so its own name is reported, without the 7.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ErrorReport,
    testing::Values(
        KindCase{"BoostWrapexcept",
                 [] {
                   boost::throw_exception(boost::system::system_error(
                       boost::system::errc::make_error_code(boost::system::errc::address_in_use), "bind"));
                 },
                 "system_error: bind: Address already in use\n"},
        KindCase{"StdSystemError", [] { throw std::system_error(EADDRINUSE, std::generic_category(), "bind"); },
                 "system_error: bind: Address already in use\n"},
        KindCase{"Plain", [] { throw std::runtime_error("boom"); }, "runtime_error: boom\n"},
        KindCase{"NestedNamespace", [] { throw volo_test::inner::EDeepError("deep"); }, "EDeepError: deep\n"},
        KindCase{"NestedWrapper",
                 [] {
                   try {
                     throw std::runtime_error("inner");
                   } catch (...) {
                     std::throw_with_nested(std::logic_error("outer"));
                   }
                 },
                 "logic_error: outer\n"},
        KindCase{"TemplateWithANumber", [] { throw volo_test::inner::ECodedError<7>(); }, "ECodedError: code 7\n"}),
    [](const testing::TestParamInfo<KindCase>& Info) { return Info.param.Name; });

TEST(RunLoop, GoesOnAfterAnErrorWithoutStopOnException) {
  TProbe App(std::vector<std::string>{});
  App.FailAt = 1;
  testing::internal::CaptureStdout();
  App.Run();
  testing::internal::GetCapturedStdout();
  // Iteration 1 throws, then 2 and 3 run, and the third ends the run.
  EXPECT_EQ(App.Iterations, 3);
}

}  // namespace
