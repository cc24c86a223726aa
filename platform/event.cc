#include "platform/event.h"

#include <sys/prctl.h>

#include <chrono>

void MakeTimedWaitsExact() {
  // One nanosecond: the least the kernel takes (0 would restore its default).
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

void TEventObject::SetEvent() {
  // Notifying under the lock: the woken thread may release the event as soon
  // as it can return, and SetEvent must not touch it after that.
  TMutexLock Lock(Mutex);
  Signaled = true;
  if (Reset == TEventReset::kManual) {
    Changed.notify_all();
  } else {
    Changed.notify_one();
  }
}

TWaitResult TEventObject::WaitFor(uint32_t Milliseconds) {
  return WaitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(Milliseconds));
}

TWaitResult TEventObject::WaitUntil(std::chrono::steady_clock::time_point Deadline) {
  TMutexLock Lock(Mutex);
  if (!Mutex.WaitUntil(Changed, Deadline, [this]() REQUIRES(Mutex) { return Signaled; })) {
    return TWaitResult::kTimeout;
  }
  if (Reset == TEventReset::kAuto) Signaled = false;
  return TWaitResult::kSignaled;
}

void TEventObject::Wait() {
  TMutexLock Lock(Mutex);
  Mutex.Wait(Changed, [this]() REQUIRES(Mutex) { return Signaled; });
  if (Reset == TEventReset::kAuto) Signaled = false;
}
