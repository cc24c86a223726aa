// TMutex and TMutexLock: std::mutex and a lock of its scope, annotated for
// clang's thread-safety analysis (platform/thread_annotations.h), which
// std::mutex is not. Header only.
//
// A condition variable is waited on through the mutex that guards what the
// wait tests: Mutex.Wait(Changed, Predicate) with Mutex held, as
// Changed.wait does with a std::unique_lock. A predicate that reads guarded
// members says so: [this]() REQUIRES(Mutex) { return Ready; }.
//
// Thread-safety: as std::mutex's.
#ifndef VOLO_PLATFORM_MUTEX_H_
#define VOLO_PLATFORM_MUTEX_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/thread_annotations.h"

class CAPABILITY("mutex") TMutex {
 public:
  TMutex() = default;
  TMutex(const TMutex&) = delete;
  TMutex& operator=(const TMutex&) = delete;

  void Lock() ACQUIRE() { Mutex.lock(); }
  void Unlock() RELEASE() { Mutex.unlock(); }

  // Waits on Changed until Predicate is true; the mutex is let go while
  // waiting and held again on return.
  template <class TPredicate>
  void Wait(std::condition_variable& Changed, TPredicate Predicate) REQUIRES(this) {
    std::unique_lock<std::mutex> Held(Mutex, std::adopt_lock);
    Changed.wait(Held, Predicate);
    Held.release();
  }

  // As Wait, for at most Time; returns Predicate's last value.
  template <class TRep, class TPeriod, class TPredicate>
  bool WaitFor(std::condition_variable& Changed, std::chrono::duration<TRep, TPeriod> Time, TPredicate Predicate)
      REQUIRES(this) {
    return WaitUntil(Changed, std::chrono::steady_clock::now() + Time, Predicate);
  }

  // As Wait, until Deadline at the latest; returns Predicate's last value.
  template <class TClock, class TDuration, class TPredicate>
  bool WaitUntil(std::condition_variable& Changed, std::chrono::time_point<TClock, TDuration> Deadline,
                 TPredicate Predicate) REQUIRES(this) {
    std::unique_lock<std::mutex> Held(Mutex, std::adopt_lock);
    const bool Result = Changed.wait_until(Held, Deadline, Predicate);
    Held.release();
    return Result;
  }

  // One wait on Changed, for at most Time: it may also end without a
  // notification.
  template <class TRep, class TPeriod>
  void WaitOnce(std::condition_variable& Changed, std::chrono::duration<TRep, TPeriod> Time) REQUIRES(this) {
    std::unique_lock<std::mutex> Held(Mutex, std::adopt_lock);
    Changed.wait_for(Held, Time);
    Held.release();
  }

 private:
  std::mutex Mutex;
};

// Holds a TMutex from construction to destruction; Unlock and Lock let it go
// for a while and take it again.
class SCOPED_CAPABILITY TMutexLock {
 public:
  explicit TMutexLock(TMutex& Mutex) ACQUIRE(Mutex) : Mutex(Mutex) { Mutex.Lock(); }
  TMutexLock(const TMutexLock&) = delete;
  TMutexLock& operator=(const TMutexLock&) = delete;
  ~TMutexLock() RELEASE() {
    if (Held) Mutex.Unlock();
  }

  void Unlock() RELEASE() {
    Mutex.Unlock();
    Held = false;
  }
  void Lock() ACQUIRE() {
    Mutex.Lock();
    Held = true;
  }

 private:
  TMutex& Mutex;
  bool Held = true;
};

#endif  // VOLO_PLATFORM_MUTEX_H_
