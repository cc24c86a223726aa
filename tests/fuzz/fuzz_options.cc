// Fuzzes the option check and the option lookups of the application framework
// with the program's own option lists. Input: the arguments, separated by NUL
// bytes (an argument can hold any other byte).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/application.h"

namespace {

const char* const kShortOptions = "h o: f: s t: p: l: a: q";
const char* const kLongOptions = "help on: off: scan timeout: port: listen: auth: quiet";

struct TOption {
  char Letter;
  const char* Name;
  bool TakesValue;
};

const TOption kOptions[] = {{'h', "help", false},  {'o', "on", true},      {'f', "off", true},
                            {'s', "scan", false},  {'t', "timeout", true}, {'p', "port", true},
                            {'l', "listen", true}, {'a', "auth", true},    {'q', "quiet", false}};

class TFuzzApplication : public TCustomApplication {
 public:
  using TCustomApplication::TCustomApplication;

 protected:
  void DoRun() override { Terminate(); }
};

void Fail(const char* What, char Letter) {
  std::fprintf(stderr, "fuzz_options: %s (-%c)\n", What, Letter);
  std::abort();
}

void CheckNumber(const std::string& Text) {
  const int32_t Value = StrToIntDef(Text, 7);
  if (Value != 7 && StrToIntDef(std::to_string(Value), 8) != Value) Fail("a number does not read back", '?');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  std::vector<std::string> Arguments;
  if (Size > 0) {
    const std::string Input(reinterpret_cast<const char*>(Data), Size);
    std::size_t Start = 0;
    for (;;) {
      const std::size_t End = Input.find('\0', Start);
      Arguments.push_back(Input.substr(Start, End == std::string::npos ? std::string::npos : End - Start));
      if (End == std::string::npos) break;
      Start = End + 1;
    }
  }
  const TFuzzApplication Application(Arguments);
  const bool Accepted = Application.CheckOptions(kShortOptions, kLongOptions).empty();
  if (Application.ParamCount() != static_cast<int>(Arguments.size())) Fail("argument count", '?');

  for (const TOption& Option : kOptions) {
    const bool Given = Application.HasOption(Option.Letter, Option.Name);
    const std::string Value = Application.GetOptionValue(Option.Letter);
    CheckNumber(Value);
    if (!Value.empty() && !Given) Fail("a value for an option not given", Option.Letter);
    if (!Value.empty() && Value[0] == '-') Fail("a value that is an option", Option.Letter);
    if (!Accepted || !Option.TakesValue) continue;
    // In an accepted command line every exact "-x" of a letter that takes a
    // value is followed by its value; the lookup gives the last one.
    const std::string Exact = std::string("-") + Option.Letter;
    for (std::size_t I = Arguments.size(); I-- > 0;) {
      if (Arguments[I] != Exact) continue;
      if (I + 1 >= Arguments.size() || Value != Arguments[I + 1] || Value.empty()) {
        Fail("the value of an accepted option is lost", Option.Letter);
      }
      break;
    }
  }
  return 0;
}
