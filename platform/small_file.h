// ReadSmallFile: reads a small file that anyone may have named, such as a
// file of credentials, without letting it hold the program up: it is opened
// without waiting (a FIFO or a device opens at once, to be refused), must be
// a regular file, and is read up to a bound, one byte beyond which tells a
// file that is too large, whatever its size says.
//
// A free function without state; safe from any thread.
#ifndef VOLO_PLATFORM_SMALL_FILE_H_
#define VOLO_PLATFORM_SMALL_FILE_H_

#include <sys/types.h>

#include <cstddef>
#include <string>

struct TSmallFile {
  enum TFault {
    kNone,        // Text holds the whole file
    kCannotOpen,  // Error says why (ENOENT: there is none)
    kCannotRead,  // fstat or read failed: Error says why
    kNotRegular,  // a directory, FIFO, device or socket: Mode says which
    kTooLarge,    // more than the bound
  };

  TFault Fault = kNone;
  int Error = 0;
  mode_t Mode = 0;
  std::string Text;
};

// The file at Path, read as above, of at most MaxSize bytes.
TSmallFile ReadSmallFile(const std::string& Path, std::size_t MaxSize);

#endif  // VOLO_PLATFORM_SMALL_FILE_H_
