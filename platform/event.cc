#include "platform/event.h"

#include <chrono>

void TEventObject::SetEvent() {
  {
    std::lock_guard<std::mutex> Lock(Mutex);
    Signaled = true;
  }
  Changed.notify_one();
}

TWaitResult TEventObject::WaitFor(uint32_t Milliseconds) {
  std::unique_lock<std::mutex> Lock(Mutex);
  if (!Changed.wait_for(Lock, std::chrono::milliseconds(Milliseconds), [this] { return Signaled; })) {
    return TWaitResult::wrTimeout;
  }
  Signaled = false;
  return TWaitResult::wrSignaled;
}
