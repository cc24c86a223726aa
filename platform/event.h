// TEventObject: an event that threads wait for with a time limit. It is
// created not signalled; SetEvent signals it.
//
// Auto-reset (the default): the next wait that sees the signal clears it
// again, so one SetEvent releases at most one waiter. Manual-reset: once set
// it stays set and releases every waiter, now and later (a one-shot "it has
// happened" signal, such as the end of a thread).
//
// Thread-safety: every operation may be called from any thread at any time
// while the object lives. A waiter may release the object as soon as its wait
// returns: SetEvent touches nothing of it after it has woken the waiter.
#ifndef VOLO_PLATFORM_EVENT_H_
#define VOLO_PLATFORM_EVENT_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>

#include "platform/mutex.h"

enum class TWaitResult { kSignaled, kTimeout };

enum class TEventReset { kAuto, kManual };

class TEventObject {
 public:
  explicit TEventObject(TEventReset Reset = TEventReset::kAuto) : Reset(Reset) {}
  TEventObject(const TEventObject&) = delete;
  TEventObject& operator=(const TEventObject&) = delete;

  void SetEvent() EXCLUDES(Mutex);

  // Waits until the event is signalled or Milliseconds have passed; returns
  // kSignaled (and, auto-reset, clears the signal) or kTimeout.
  TWaitResult WaitFor(uint32_t Milliseconds) EXCLUDES(Mutex);
  // The same until Deadline, to the clock's precision rather than whole
  // milliseconds.
  TWaitResult WaitUntil(std::chrono::steady_clock::time_point Deadline) EXCLUDES(Mutex);

  // Waits without a time limit: only where another party is bound to signal
  // (a start that is followed by either its run or its stop).
  void Wait() EXCLUDES(Mutex);

 private:
  const TEventReset Reset;
  TMutex Mutex;
  std::condition_variable Changed;
  bool Signaled GUARDED_BY(Mutex) = false;
};

// Timed waits of the calling thread, and of every thread it makes from then
// on, end when they are due: by default the kernel may end them up to 50 µs
// late (its timer slack), which a switch's pause would add to its answer.
// Called once, before the first thread is made.
void MakeTimedWaitsExact();

#endif  // VOLO_PLATFORM_EVENT_H_
