// THTTPHandlerPool: the handler threads of the HTTP server component.
//
// Run hands a job to a thread: one that has finished an earlier job and waits
// for the next (at most MaxIdle wait, each for IdleKeep), or a new one. At
// most MaxRunning jobs run at once; beyond that, and once Close has begun,
// Run refuses the job.
//
// Ownership and threads: create it with std::make_shared; each thread holds
// the pool, so it lives until the last thread has ended. Run may be called
// from any thread; Close from one thread, never from a job. Close refuses new
// jobs, waits up to a time for the running ones, and lets idle threads end;
// a job still running after that time ends on its own.
#ifndef VOLO_HTTP_SERVER_HTTP_HANDLER_POOL_H_
#define VOLO_HTTP_SERVER_HTTP_HANDLER_POOL_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "platform/mutex.h"

class THTTPHandlerPool : public std::enable_shared_from_this<THTTPHandlerPool> {
 public:
  THTTPHandlerPool(int32_t MaxRunning, int32_t MaxIdle, std::chrono::milliseconds IdleKeep);
  THTTPHandlerPool(const THTTPHandlerPool&) = delete;
  THTTPHandlerPool& operator=(const THTTPHandlerPool&) = delete;

  // true: Job runs on a handler thread. false: it was refused (the cap is
  // reached, the pool is closing, or no thread can be started) and is dropped.
  bool Run(std::function<void()> Job) EXCLUDES(Mutex);

  // Refuses jobs from now on; waits up to Drain for the running ones; true
  // when none runs any more.
  bool Close(std::chrono::milliseconds Drain) EXCLUDES(Mutex);

 private:
  // A handler thread: runs Job, then the jobs handed to it while it waits.
  void Serve(std::function<void()> Job) EXCLUDES(Mutex);
  void JobEnded() EXCLUDES(Mutex);

  // Constant after construction.
  const int32_t MaxRunning;
  const int32_t MaxIdle;
  const std::chrono::milliseconds IdleKeep;

  TMutex Mutex;
  std::condition_variable AllEnded;
  std::condition_variable JobReady;
  int32_t Running GUARDED_BY(Mutex) = 0;
  int32_t Idle GUARDED_BY(Mutex) = 0;                        // threads waiting for a job
  std::deque<std::function<void()>> Jobs GUARDED_BY(Mutex);  // handed to idle threads
  bool Closing GUARDED_BY(Mutex) = false;
};

#endif  // VOLO_HTTP_SERVER_HTTP_HANDLER_POOL_H_
