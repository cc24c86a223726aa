// The path of the running executable, as the kernel reports it.
#ifndef VOLO_PLATFORM_EXE_PATH_H_
#define VOLO_PLATFORM_EXE_PATH_H_

#include <string>

// The target of /proc/self/exe (links resolved), at most 255 bytes; the empty
// text when it cannot be read. Thread-safe.
std::string ExecutablePath();

#endif  // VOLO_PLATFORM_EXE_PATH_H_
