#include "platform/event.h"

#include <chrono>

void TEventObject::SetEvent() {
  // Notifying under the lock: the woken thread may release the event as soon
  // as it can return, and SetEvent must not touch it after that.
  std::lock_guard<std::mutex> Lock(Mutex);
  Signaled = true;
  if (Reset == TEventReset::erManual) {
    Changed.notify_all();
  } else {
    Changed.notify_one();
  }
}

TWaitResult TEventObject::WaitFor(uint32_t Milliseconds) {
  std::unique_lock<std::mutex> Lock(Mutex);
  if (!Changed.wait_for(Lock, std::chrono::milliseconds(Milliseconds), [this] { return Signaled; })) {
    return TWaitResult::wrTimeout;
  }
  if (Reset == TEventReset::erAuto) Signaled = false;
  return TWaitResult::wrSignaled;
}

void TEventObject::Wait() {
  std::unique_lock<std::mutex> Lock(Mutex);
  Changed.wait(Lock, [this] { return Signaled; });
  if (Reset == TEventReset::erAuto) Signaled = false;
}
