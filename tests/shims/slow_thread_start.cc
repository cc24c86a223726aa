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
//
// Every other thread is created as usual.
#include <dlfcn.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tests/shims/std_thread_type.h"

namespace {

using TCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

std::atomic<long> Matched{0};

long Setting(const char* Name, long Default) {
  const char* Text = std::getenv(Name);
  return Text != nullptr && *Text != '\0' ? std::atol(Text) : Default;
}

void Sleep(long Milliseconds) {
  timespec Left{Milliseconds / 1000, (Milliseconds % 1000) * 1000000};
  while (nanosleep(&Left, &Left) != 0 && errno == EINTR) {
  }
}

}  // namespace

extern "C" int pthread_create(pthread_t* Thread, const pthread_attr_t* Attributes, void* (*Routine)(void*),
                              void* Argument) {
  static const TCreate Real = reinterpret_cast<TCreate>(dlsym(RTLD_NEXT, "pthread_create"));
  const char* Wanted = std::getenv("VOLO_SLOW_THREAD_OF");
  const bool Chosen = Wanted != nullptr && *Wanted != '\0' &&
                      std::strstr(StdThreadTypeName(Routine, Argument), Wanted) != nullptr &&
                      Matched++ == Setting("VOLO_SLOW_THREAD_SKIP", 0);
  const int Result = Real(Thread, Attributes, Routine, Argument);
  if (Chosen && Result == 0) Sleep(Setting("VOLO_SLOW_THREAD_MS", 300));
  return Result;
}
