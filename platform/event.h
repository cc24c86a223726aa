// TEventObject: an auto-reset event. It is created not signalled; SetEvent
// signals it, and the next wait that sees the signal clears it again, so one
// SetEvent releases at most one waiter.
//
// Thread-safety: every operation may be called from any thread at any time
// while the object lives.
#ifndef VOLO_PLATFORM_EVENT_H_
#define VOLO_PLATFORM_EVENT_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>

enum class TWaitResult { wrSignaled, wrTimeout, wrError };

class TEventObject {
 public:
  TEventObject() = default;
  TEventObject(const TEventObject&) = delete;
  TEventObject& operator=(const TEventObject&) = delete;

  void SetEvent();

  // Waits until the event is signalled or Milliseconds have passed; returns
  // wrSignaled (and clears the signal) or wrTimeout.
  TWaitResult WaitFor(uint32_t Milliseconds);

 private:
  std::mutex Mutex;
  std::condition_variable Changed;
  bool Signaled = false;  // protected by Mutex
};

#endif  // VOLO_PLATFORM_EVENT_H_
