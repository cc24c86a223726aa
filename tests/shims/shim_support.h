// What the fault shims share: their settings, their waits, and which
// std::thread a pthread_create call makes.
#ifndef VOLO_TESTS_SHIMS_SHIM_SUPPORT_H_
#define VOLO_TESTS_SHIMS_SHIM_SUPPORT_H_

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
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

// Appends Text to the file that the environment variable Name names, so that
// a test sees what the shim did; nothing when Name is unset or empty. errno is
// left as it was.
inline void ShimMark(const char* Name, const char* Text) {
  const char* Path = std::getenv(Name);
  if (Path == nullptr || *Path == '\0') return;
  const int Saved = errno;
  const int Fd = open(Path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (Fd >= 0) {
    [[maybe_unused]] const ssize_t Written = write(Fd, Text, std::strlen(Text));
    close(Fd);
  }
  errno = Saved;
}

// The load address of the executable itself.
inline void* ShimExecutableBase() {
  void* Base = nullptr;
  dl_iterate_phdr(
      [](dl_phdr_info* Info, std::size_t, void* Data) {
        *static_cast<void**>(Data) = reinterpret_cast<void*>(Info->dlpi_addr);
        return 1;  // the first object is the executable
      },
      &Base);
  return Base;
}

// The mangled name of the callable's state type; empty for a thread that
// std::thread did not make. Only threads of std::thread are recognised: their
// start routine lies in libstdc++, or in the executable when that links
// libstdc++ in (VoloCtl does; every thread it makes is a std::thread), and its
// argument is the thread's state object, whose dynamic type names the
// callable.
inline const char* StdThreadTypeName(void* (*Routine)(void*), void* Argument) {
  Dl_info Info{};
  if (Argument == nullptr || dladdr(reinterpret_cast<void*>(Routine), &Info) == 0 || Info.dli_fname == nullptr) {
    return "";
  }
  const bool InLibrary = std::strstr(Info.dli_fname, "libstdc++") != nullptr;
  if (!InLibrary && Info.dli_fbase != ShimExecutableBase()) return "";
  // Itanium C++ ABI: the type_info sits just before the virtual table.
  void** VirtualTable = *static_cast<void***>(Argument);
  const char* Name = static_cast<const std::type_info*>(VirtualTable[-1])->name();
  return std::strstr(Name, "thread11_State_impl") != nullptr ? Name : "";
}

#endif  // VOLO_TESTS_SHIMS_SHIM_SUPPORT_H_
