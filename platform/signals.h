// TSignalWatcher: turns SIGINT, SIGTERM and SIGTSTP into a call of a handler
// on a thread of its own, so that the program can end its work cleanly. A
// SIGTSTP (Ctrl-Z) thus does not stop the process: a stopped process would
// keep what it holds, such as the turn at the sockets' port, for as long as
// it stays stopped.
//
// A signal that is ignored when the watcher is made (a background job of a
// script starts with SIGINT ignored, nohup-like starters ignore others) stays
// ignored: it is not watched. When both are ignored no thread is started.
//
// Create it before any other thread: it blocks the watched signals for the
// creating thread, and threads created later inherit that mask. The
// destructor stops watching and joins the watching thread; the handler is
// never called after the destructor has returned.
#ifndef VOLO_PLATFORM_SIGNALS_H_
#define VOLO_PLATFORM_SIGNALS_H_

#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

class TSignalWatcher {
 public:
  explicit TSignalWatcher(std::function<void()> Handler);
  TSignalWatcher(const TSignalWatcher&) = delete;
  TSignalWatcher& operator=(const TSignalWatcher&) = delete;
  ~TSignalWatcher();

 private:
  std::function<void()> Handler;
  sigset_t Watched;  // constant after construction
  int WakeSignal = 0;  // a watched signal, sent to end the watcher; 0 when none is watched
  std::atomic<bool> Stopping{false};
  std::thread Watcher;
};

#endif  // VOLO_PLATFORM_SIGNALS_H_
