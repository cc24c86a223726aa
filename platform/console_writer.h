// TConsoleWriter: one thread that writes lines to standard output for
// threads that must never wait for the console (WriteLine waits while
// nobody reads standard output).
//
// Post queues a line and returns at once. At most Capacity lines wait; a line
// beyond them is dropped and counted, and the next line that is queued is
// written after "(N console lines dropped)", in the place of those lines.
// Lines are written in the order they were posted.
//
// Ownership: the writer owns its thread. Finish ends it; the destructor calls
// Finish(0) if that has not happened.
//
// Thread-safety: Post and Dropped may be called from any thread while the
// instance lives, also after Finish (lines are then dropped). Finish and the
// destructor belong to the owner.
#ifndef VOLO_PLATFORM_CONSOLE_WRITER_H_
#define VOLO_PLATFORM_CONSOLE_WRITER_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>

#include "platform/mutex.h"

class TConsoleWriter {
 public:
  // Starts the thread; throws std::system_error when it cannot.
  explicit TConsoleWriter(std::size_t Capacity);
  TConsoleWriter(const TConsoleWriter&) = delete;
  TConsoleWriter& operator=(const TConsoleWriter&) = delete;
  ~TConsoleWriter();

  // Queues Line; a line feed is added when it is written.
  void Post(const std::string& Line) EXCLUDES(Mutex);

  // Lets the queued lines be written for at most Milliseconds. When they have
  // not all been written by then, the rest is dropped and the process's
  // standard output is given up with GiveUpOutputAfter(0): from then on every
  // write fails, this writer's and any other thread's, unless an earlier call
  // set a later limit, which stands. Then ends the thread once its write in
  // progress has returned, so Finish may take longer than Milliseconds, up to
  // that earlier limit. True when every line was written.
  bool Finish(uint32_t Milliseconds) EXCLUDES(Mutex);

  // Lines dropped so far: beyond Capacity, after Finish, or whose write failed.
  uint64_t Dropped() EXCLUDES(Mutex);

 private:
  void Run() EXCLUDES(Mutex);

  const std::size_t Capacity;
  TMutex Mutex;
  std::condition_variable Changed;
  // A queued line and how many lines were dropped just before it.
  struct TLine {
    std::string Text;
    uint64_t DroppedBefore;
  };
  std::deque<TLine> Lines GUARDED_BY(Mutex);
  bool Writing GUARDED_BY(Mutex) = false;  // a line is being written
  bool Stopping GUARDED_BY(Mutex) = false;
  uint64_t DroppedCount GUARDED_BY(Mutex) = 0;
  uint64_t Unreported GUARDED_BY(Mutex) = 0;  // dropped since the last queued line
  std::thread Thread;
};

#endif  // VOLO_PLATFORM_CONSOLE_WRITER_H_
