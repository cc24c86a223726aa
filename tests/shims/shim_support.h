// What the fault shims share: their settings, their waits, and which
// std::thread a pthread_create call makes.
#ifndef VOLO_TESTS_SHIMS_SHIM_SUPPORT_H_
#define VOLO_TESTS_SHIMS_SHIM_SUPPORT_H_

#include <dlfcn.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

// The number in the environment variable Name; Default when it is unset or
// empty.
inline long ShimSetting(const char* Name, long Default) {
  const char* Text = std::getenv(Name);
  return Text != nullptr && *Text != '\0' ? std::atol(Text) : Default;
}

// Sleeps for Milliseconds, signals or not; errno is left as it was.
inline void ShimSleep(long Milliseconds) {
  const int Saved = errno;
  timespec Left{Milliseconds / 1000, (Milliseconds % 1000) * 1000000};
  while (nanosleep(&Left, &Left) != 0 && errno == EINTR) {
  }
  errno = Saved;
}

// The mangled name of the callable's state type; empty for a thread that
// std::thread did not make. Only threads of std::thread are recognised: their
// start routine lies in libstdc++, and its argument is the thread's state
// object, whose dynamic type names the callable.
inline const char* StdThreadTypeName(void* (*Routine)(void*), void* Argument) {
  Dl_info Info{};
  if (Argument == nullptr || dladdr(reinterpret_cast<void*>(Routine), &Info) == 0 || Info.dli_fname == nullptr ||
      std::strstr(Info.dli_fname, "libstdc++") == nullptr) {
    return "";
  }
  // Itanium C++ ABI: the type_info sits just before the virtual table.
  void** VirtualTable = *static_cast<void***>(Argument);
  return static_cast<const std::type_info*>(VirtualTable[-1])->name();
}

#endif  // VOLO_TESTS_SHIMS_SHIM_SUPPORT_H_
