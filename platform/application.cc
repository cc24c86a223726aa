/*
 * Drives a program's main loop and answers questions about its command line. Run repeats the
 * virtual DoRun until the terminate flag is set, and passes an escaping std::exception to
 * ShowException, which prints the text that ErrorLine builds from the demangled class name. The
 * option methods share only the stored arguments: CheckOptions validates them against lists it
 * parses on each call, while HasOption and GetOptionValue scan them afresh and report no errors,
 * so only CheckOptions tells a mistyped option from an absent one.
 */
#include "platform/application.h"

#include <cxxabi.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <typeinfo>

#include "platform/console.h"
#include "platform/exe_path.h"

namespace {

// One option list entry: its name and whether it takes a value.
struct TOptionEntry {
  std::string Name;
  bool TakesValue;
};

// Splits on white space and strips one trailing colon: "h o:" gives {h, false} and {o, true}. A
// colon standing alone leaves an empty name and is skipped.
std::vector<TOptionEntry> ParseOptionList(const std::string& List) {
  std::vector<TOptionEntry> Entries;
  std::istringstream Words(List);
  std::string Word;
  while (Words >> Word) {
    const bool TakesValue = Word.back() == ':';
    if (TakesValue) Word.pop_back();
    if (!Word.empty()) Entries.push_back({Word, TakesValue});
  }
  return Entries;
}

const TOptionEntry* FindEntry(const std::vector<TOptionEntry>& Entries, const std::string& Name) {
  for (const TOptionEntry& Entry : Entries) {
    if (Entry.Name == Name) return &Entry;
  }
  return nullptr;
}

bool StartsWithDash(const std::string& Text) { return !Text.empty() && Text[0] == '-'; }

// The kind of an error named Name (demangled): the class name without
// namespaces, e.g. "EConvertError". A wrapper template such as
// boost::wrapexcept<boost::system::system_error> or
// std::_Nested_exception<std::runtime_error> is named by the class it wraps,
// its first template argument; another template by its own name.
std::string KindOfName(const std::string& Name) {
  const std::size_t Open = Name.find('<');
  if (Open != std::string::npos && Name.back() == '>') {
    std::size_t End = Open + 1;
    // Finds the end of the first template argument; Depth steps over the commas and brackets of
    // nested templates. For "ns::W<E, 3>" Open is 5 and End stops at the comma, 7, so the argument
    // is the one character "E".
    for (int Depth = 0; End < Name.size(); ++End) {
      const char C = Name[End];
      if (C == '<') ++Depth;
      if (C == '>' && Depth-- == 0) break;
      if (C == ',' && Depth == 0) break;
    }
    const std::string Argument = Name.substr(Open + 1, End - Open - 1);
    // A value argument such as the 5 in "ns::T<5>" names no class, so the template's own name is
    // used: "ns::T", then "T".
    const bool IsClassName = !Argument.empty() && (std::isalpha(static_cast<unsigned char>(Argument[0])) || Argument[0] == '_');
    return KindOfName(IsClassName ? Argument : Name.substr(0, Open));
  }
  const std::size_t Scope = Name.rfind("::");
  return Scope == std::string::npos ? Name : Name.substr(Scope + 2);
}

std::string KindOf(const std::exception& Error) {
  const char* Mangled = typeid(Error).name();
  int Status = 0;
  // __cxa_demangle returns a malloc'ed buffer, hence std::free as the deleter; when it fails, the
  // mangled name serves instead.
  std::unique_ptr<char, void (*)(void*)> Demangled(abi::__cxa_demangle(Mangled, nullptr, nullptr, &Status), std::free);
  return KindOfName((Status == 0 && Demangled) ? Demangled.get() : Mangled);
}

}  // namespace

TCustomApplication::TCustomApplication(std::vector<std::string> Arguments) : Params(std::move(Arguments)) {}

TCustomApplication::~TCustomApplication() = default;

void TCustomApplication::Run() {
  while (!Terminated()) {
    try {
      DoRun();
    } catch (const std::exception& Error) {
      // ShowException may itself throw, as WriteLine does when standard output fails; without this
      // inner try that error would leave Run before StopOnException is looked at.
      try {
        ShowException(Error);
      } catch (...) {
        // The report itself could not be written; the run still ends below.
      }
      if (StopOnException) Terminate();
    }
  }
}

void TCustomApplication::ShowException(const std::exception& Error) { WriteLine(ErrorLine(Error)); }

std::string ErrorLine(const std::exception& Error) { return KindOf(Error) + ": " + Error.what(); }

std::string TCustomApplication::CheckOptions(const std::string& ShortOptions, const std::string& LongOptions) const {
  const std::vector<TOptionEntry> Letters = ParseOptionList(ShortOptions);
  const std::vector<TOptionEntry> Names = ParseOptionList(LongOptions);
  for (std::size_t I = 0; I < Params.size(); ++I) {
    const std::string& Arg = Params[I];
    if (!StartsWithDash(Arg)) continue;
    if (Arg == "-" || Arg == "--") return Arg + ": unknown option";
    if (Arg.compare(0, 2, "--") == 0) {
      const std::size_t Equals = Arg.find('=');
      // Only the first "=" separates: for "--on=a=b" Equals is 4, so the name is the 2 characters
      // "on".
      const std::string Name = Arg.substr(2, Equals == std::string::npos ? std::string::npos : Equals - 2);
      const TOptionEntry* Entry = FindEntry(Names, Name);
      if (Entry == nullptr) return Arg + ": unknown option";
      if (Entry->TakesValue && Equals == std::string::npos) return Arg + ": needs a value, as " + Arg + "=VALUE";
      if (!Entry->TakesValue && Equals != std::string::npos) return Arg + ": --" + Name + " takes no value";
      continue;
    }
    // Walks a group of letters: with the list "h o:", "-ho" passes h, then finds o at J = 2, the
    // last position, and takes the next argument as its value.
    for (std::size_t J = 1; J < Arg.size(); ++J) {
      const std::string Letter = "-" + std::string(1, Arg[J]);
      const TOptionEntry* Entry = FindEntry(Letters, Letter.substr(1));
      if (Entry == nullptr) return Arg == Letter ? Arg + ": unknown option" : Arg + ": unknown option " + Letter;
      if (!Entry->TakesValue) continue;
      if (J + 1 != Arg.size()) return Arg + ": " + Letter + " takes a value, so it must be the last letter";
      if (I + 1 == Params.size()) return Arg + ": needs a value";
      if (Params[I + 1].empty()) return Arg + ": needs a value, not an empty one";
      if (StartsWithDash(Params[I + 1])) {
        return Arg + " " + Params[I + 1] + ": " + Arg +
               " needs a value, and one that begins with \"-\" is taken for an option";
      }
      ++I;  // the value is not an option
      break;
    }
  }
  return std::string();
}

bool TCustomApplication::HasOption(char Letter, const std::string& LongName) const {
  for (const std::string& Arg : Params) {
    if (!StartsWithDash(Arg)) continue;
    std::string Name;
    if (Arg.compare(0, 2, "--") == 0) {
      Name = Arg.substr(2, Arg.find('=') == std::string::npos ? std::string::npos : Arg.find('=') - 2);
    } else {
      Name = Arg.substr(1);
    }
    if (Name == std::string(1, Letter) || Name == LongName) return true;
  }
  return false;
}

std::string TCustomApplication::GetOptionValue(char Letter, const std::string& LongName) const {
  const std::string Long = "--" + LongName + "=";
  // Searching from the end lets the last occurrence win: "-o a --on=b" gives "b". The index is
  // tested before it is decremented, so the body still sees 0.
  for (std::size_t I = Params.size(); I-- > 0;) {
    if (Params[I].compare(0, Long.size(), Long) == 0) return Params[I].substr(Long.size());
    if (Params[I] != std::string("-") + Letter) continue;
    if (I + 1 < Params.size() && !StartsWithDash(Params[I + 1])) return Params[I + 1];
    return std::string();
  }
  return std::string();
}

std::string TCustomApplication::GetOptionValue(char Letter) const {
  const std::string Wanted = std::string("-") + Letter;
  for (std::size_t I = Params.size(); I-- > 0;) {
    if (Params[I] != Wanted) continue;
    if (I + 1 < Params.size() && !StartsWithDash(Params[I + 1])) return Params[I + 1];
    return std::string();
  }
  return std::string();
}

std::string TCustomApplication::ExeName() const { return ExecutablePath(); }

int32_t StrToIntDef(const std::string& Text, int32_t Default) {
  const char* First = Text.data();
  const char* Last = First + Text.size();
  // from_chars accepts a minus but no plus, so a leading plus is skipped by hand.
  if (First != Last && *First == '+') {
    ++First;
    if (First != Last && *First == '-') return Default;  // "+-5" is no number
  }
  int32_t Value = 0;
  const auto [End, Error] = std::from_chars(First, Last, Value);
  // Rejects text without digits, such as "" or "+", a number that overflows, such as 2147483648,
  // and trailing text as in "12x", where End stops at the x.
  if (First == Last || Error != std::errc() || End != Last) return Default;
  return Value;
}
