// Standard output with the result of every write tested.
#ifndef VOLO_PLATFORM_CONSOLE_H_
#define VOLO_PLATFORM_CONSOLE_H_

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

#endif  // VOLO_PLATFORM_CONSOLE_H_
