// A shim for fault tests, loaded with LD_PRELOAD: the thread that starts a
// chosen std::thread loses the processor right after it, for a while, as on
// a loaded machine; the new thread runs meanwhile.
//
//   VOLO_SLOW_THREAD_OF    a text in the mangled type name of the thread's
//                          callable, e.g. "7TThread5Start" for the threads that
//                          TThread::Start makes; unset: nothing waits
//   VOLO_SLOW_THREAD_SKIP  how many such threads are made before the one whose
//                          creator waits (default 0: the first)
//   VOLO_SLOW_THREAD_MS    how long the creator waits (default 300)
//   VOLO_SLOW_THREAD_MARK  a file to which the creator appends "stalled\n" as
//                          its wait begins and "resumed\n" as it ends, so that
//                          a test sees that the wait happened (a text that
//                          matches no thread any more makes none)
//
// Every other thread is created as usual.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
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
  const char* Wanted = std::getenv("VOLO_SLOW_THREAD_OF");
  const bool Chosen = Wanted != nullptr && *Wanted != '\0' &&
                      std::strstr(StdThreadTypeName(Routine, Argument), Wanted) != nullptr &&
                      Matched++ == ShimSetting("VOLO_SLOW_THREAD_SKIP", 0);
  const int Result = kReal(Thread, Attributes, Routine, Argument);
  if (Chosen && Result == 0) {
    ShimMark("VOLO_SLOW_THREAD_MARK", "stalled\n");
    ShimSleep(ShimSetting("VOLO_SLOW_THREAD_MS", 300));
    ShimMark("VOLO_SLOW_THREAD_MARK", "resumed\n");
  }
  return Result;
}
