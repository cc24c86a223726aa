// Standard output with the result of every write tested, and a way to stop
// waiting for a console that nobody reads.
//
// A write waits while standard output cannot take more (a full pipe, a paused
// terminal). Once GiveUpOutputAfter has been called, a write that is still
// waiting, or that is made later, fails with EInOutError when its time has run
// out, so that a process that must end is never held by its console.
#ifndef VOLO_PLATFORM_CONSOLE_H_
#define VOLO_PLATFORM_CONSOLE_H_

#include <cstdint>
#include <stdexcept>
#include <string>

// The error a failed write raises.
class EInOutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes Text to standard output, unbuffered, all of it or an EInOutError.
// Thread-safe: one call's bytes are never interleaved with another call's.
void WriteOut(const std::string& Text);

// WriteOut(Text + "\n").
void WriteLine(const std::string& Text);

// Writes Text and a line feed to standard error: a line for people beside the
// output, which scripts do not parse. Waits at most WaitMs (0: not at all)
// for standard error to take it and then drops what is left; never throws.
// Thread-safe.
void WriteErrorLine(const std::string& Text, uint32_t WaitMs);

// Writes get Milliseconds more, counted from now, and then fail. The first
// call sets the limit; later calls do not move it. Thread-safe.
void GiveUpOutputAfter(uint32_t Milliseconds);

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so
// that no file or socket opened later takes the place of a standard stream.
// Call first thing in main, before any thread or descriptor exists.
void OpenClosedStandardDescriptors();

#endif  // VOLO_PLATFORM_CONSOLE_H_
