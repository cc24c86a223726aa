// TReadableWait: a thread's wait for one descriptor to become readable, for
// a time point to pass, or for another thread to wake it, whichever comes
// first: for a thread that watches a descriptor and must also hear of
// changes (a new time point, a stop).
//
// Ownership: owns one eventfd. Thread-safety: Wait on one thread at a time;
// Wake from any thread.
#ifndef VOLO_PLATFORM_READABLE_WAIT_H_
#define VOLO_PLATFORM_READABLE_WAIT_H_

#include <chrono>

class TReadableWait {
 public:
  enum class TResult { kReadable, kWoken, kTimedOut };

  // Throws std::system_error when the eventfd cannot be made.
  TReadableWait();
  TReadableWait(const TReadableWait&) = delete;
  TReadableWait& operator=(const TReadableWait&) = delete;
  ~TReadableWait();

  // Waits until Fd is readable (a listening socket: a connection waits to be
  // accepted), Until has passed, or Wake. Fd < 0 waits for Wake or the time
  // only; Until == time_point::max() waits without a time-out. A Wake that
  // came while nobody waited ends the next wait at once; a wake is taken by
  // the wait that it ends. Readable comes first when both are true.
  TResult Wait(int Fd, std::chrono::steady_clock::time_point Until);
  void Wake();

 private:
  const int Event;
};

#endif  // VOLO_PLATFORM_READABLE_WAIT_H_
