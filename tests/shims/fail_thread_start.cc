// A shim for fault tests, loaded with LD_PRELOAD: pthread_create fails with
// EAGAIN, as when the system is out of threads, for one chosen std::thread.
//
//   VOLO_FAIL_THREAD_OF    a text in the mangled type name of the thread's
//                          callable, e.g. "7TThread5Start" for the threads that
//                          TThread::Start makes; unset: nothing fails
//   VOLO_FAIL_THREAD_SKIP  how many such threads are made before the one that
//                          fails (default 0: the first fails)
//
// Every other thread is created as usual. Only threads of std::thread are
// recognised: their start routine lies in libstdc++, and its argument is the
// thread's state object, whose dynamic type names the callable.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

namespace {

using TCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

std::atomic<long> Matched{0};

// The mangled name of the callable's state type; empty for a thread that
// std::thread did not make.
const char* StateTypeName(void* (*Routine)(void*), void* Argument) {
  Dl_info Info{};
  if (Argument == nullptr || dladdr(reinterpret_cast<void*>(Routine), &Info) == 0 || Info.dli_fname == nullptr ||
      std::strstr(Info.dli_fname, "libstdc++") == nullptr) {
    return "";
  }
  // Itanium C++ ABI: the type_info sits just before the virtual table.
  void** VirtualTable = *static_cast<void***>(Argument);
  return static_cast<const std::type_info*>(VirtualTable[-1])->name();
}

}  // namespace

extern "C" int pthread_create(pthread_t* Thread, const pthread_attr_t* Attributes, void* (*Routine)(void*),
                              void* Argument) {
  static const TCreate Real = reinterpret_cast<TCreate>(dlsym(RTLD_NEXT, "pthread_create"));
  const char* Wanted = std::getenv("VOLO_FAIL_THREAD_OF");
  if (Wanted != nullptr && *Wanted != '\0' && std::strstr(StateTypeName(Routine, Argument), Wanted) != nullptr) {
    const char* Skip = std::getenv("VOLO_FAIL_THREAD_SKIP");
    if (Matched++ == (Skip != nullptr ? std::atol(Skip) : 0)) return EAGAIN;
  }
  return Real(Thread, Attributes, Routine, Argument);
}
