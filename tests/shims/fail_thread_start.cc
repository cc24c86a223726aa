// A shim for fault tests, loaded with LD_PRELOAD: pthread_create fails with
// EAGAIN, as when the system is out of threads, for one chosen std::thread.
//
//   VOLO_FAIL_THREAD_OF    a text in the mangled type name of the thread's
//                          callable, e.g. "7TThread5Start" for the threads that
//                          TThread::Start makes; unset: nothing fails
//   VOLO_FAIL_THREAD_SKIP  how many such threads are made before the one that
//                          fails (default 0: the first fails)
//
// Every other thread is created as usual.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tests/shims/shim_support.h"

namespace {

using TCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

std::atomic<long> Matched{0};

}  // namespace

extern "C" int pthread_create(pthread_t* Thread, const pthread_attr_t* Attributes, void* (*Routine)(void*),
                              void* Argument) {
  static const TCreate kReal = reinterpret_cast<TCreate>(dlsym(RTLD_NEXT, "pthread_create"));
  const char* Wanted = std::getenv("VOLO_FAIL_THREAD_OF");
  if (Wanted != nullptr && *Wanted != '\0' && std::strstr(StdThreadTypeName(Routine, Argument), Wanted) != nullptr) {
    if (Matched++ == ShimSetting("VOLO_FAIL_THREAD_SKIP", 0)) return EAGAIN;
  }
  return kReal(Thread, Attributes, Routine, Argument);
}
