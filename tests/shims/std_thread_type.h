// For the thread shims: which std::thread a pthread_create call makes.
//
// Only threads of std::thread are recognised: their start routine lies in
// libstdc++, and its argument is the thread's state object, whose dynamic
// type names the callable.
#ifndef VOLO_TESTS_SHIMS_STD_THREAD_TYPE_H_
#define VOLO_TESTS_SHIMS_STD_THREAD_TYPE_H_

#include <dlfcn.h>

#include <cstring>
#include <typeinfo>

// The mangled name of the callable's state type; empty for a thread that
// std::thread did not make.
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

#endif  // VOLO_TESTS_SHIMS_STD_THREAD_TYPE_H_
