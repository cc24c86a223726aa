// TCustomApplication: the command-line application framework.
//
// Run calls DoRun again and again until Terminate has been called; Terminate
// only sets a flag, and the loop stops after the current iteration returns. A
// std::exception that escapes an iteration is reported on standard output by
// ShowException (one line: the error's kind and its message); with
// StopOnException set the run then ends. Any other exception is not caught:
// it ends the run and leaves Run to its caller (the program entry reports it).
//
// Options. CheckOptions accepts a command line whose every argument is
//   - a text that does not begin with "-" (ignored unless it is the value of
//     the short option before it),
//   - "--" and a long name that takes no value,
//   - "--" and a long name that takes a value, "=" and the value (may be empty),
//   - "-" and one or more letters of the short list, where a letter that takes
//     a value is the last of its argument and the next argument exists, is not
//     empty and does not begin with "-" (it is the value, not an option).
// HasOption tells whether an option is given by its letter or long name;
// GetOptionValue(Letter) looks a value up by the letter alone (the argument
// after the last exact "-x"), so values given in the long form are not used;
// GetOptionValue(Letter, LongName) takes the last of "-x VALUE" and
// "--name=VALUE", for options whose long form must not be ignored.
//
// Thread-safety: Terminate and Terminated may be called from any thread; the
// rest belongs to the thread that runs the loop.
#ifndef VOLO_PLATFORM_APPLICATION_H_
#define VOLO_PLATFORM_APPLICATION_H_

#include <atomic>
#include <exception>
#include <string>
#include <vector>

class TCustomApplication {
 public:
  // Arguments without the program name.
  explicit TCustomApplication(std::vector<std::string> Arguments);
  TCustomApplication(const TCustomApplication&) = delete;
  TCustomApplication& operator=(const TCustomApplication&) = delete;
  virtual ~TCustomApplication();

  void Run();
  void Terminate() { TerminateAsked.store(true); }
  bool Terminated() const { return TerminateAsked.load(); }

  // Lists as "h o: f:" (letters) and "help on: off:" (names): an entry
  // followed by ":" takes a value. Returns the empty text when the command
  // line is accepted, else one line for people that names the first faulty
  // argument and what is wrong with it, e.g. "-x: unknown option" or
  // "-o: needs a value".
  std::string CheckOptions(const std::string& ShortOptions, const std::string& LongOptions) const;
  bool HasOption(char Letter, const std::string& LongName) const;
  std::string GetOptionValue(char Letter) const;
  std::string GetOptionValue(char Letter, const std::string& LongName) const;
  int ParamCount() const { return static_cast<int>(Params.size()); }
  // The arguments as given, without the program name.
  const std::vector<std::string>& Arguments() const { return Params; }
  std::string ExeName() const;

  // The application's title, set once at start; nothing reads it back.
  std::string Title;
  bool StopOnException = false;

 protected:
  virtual void DoRun() = 0;
  // Writes "<kind>: <message>" and a line feed to standard output; the kind
  // is the error's class name without namespaces, and for a wrapper template
  // (boost::wrapexcept<E>) that of the class it wraps.
  virtual void ShowException(const std::exception& Error);

 private:
  std::vector<std::string> Params;
  std::atomic<bool> TerminateAsked{false};
};

// The one-line report of Error: "<kind>: <message>", the kind named as
// ShowException names it (e.g. "EConvertError: "$2G" is an invalid integer").
std::string ErrorLine(const std::exception& Error);

// Reads Text as a signed 32-bit decimal integer with an optional sign; any
// other text, or a number out of range, gives Default.
int32_t StrToIntDef(const std::string& Text, int32_t Default);

#endif  // VOLO_PLATFORM_APPLICATION_H_
