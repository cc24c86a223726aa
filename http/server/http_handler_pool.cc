/*
 * Counts a job as running under the mutex before a thread has it, then queues it for a waiting
 * thread or starts a detached one, so Close, which waits for that count to reach zero, also covers
 * accepted jobs not yet begun.
 */
#include "http/server/http_handler_pool.h"

#include <system_error>
#include <thread>
#include <utility>

THTTPHandlerPool::THTTPHandlerPool(int32_t MaxRunning, int32_t MaxIdle, std::chrono::milliseconds IdleKeep)
    : MaxRunning(MaxRunning), MaxIdle(MaxIdle), IdleKeep(IdleKeep) {}

bool THTTPHandlerPool::Run(std::function<void()> Job) {
  {
    TMutexLock Lock(Mutex);
    if (Closing || Running >= MaxRunning) return false;
    ++Running;
    if (Idle > 0) {
      // The waiter is claimed here, not when it wakes: with Idle at 1, two quick calls queue one
      // job and start one new thread, instead of queueing both for the same waiter.
      --Idle;
      Jobs.push_back(std::move(Job));
      JobReady.notify_one();
      return true;
    }
  }
  try {
    std::thread([Self = shared_from_this(), Job = std::move(Job)]() mutable { Self->Serve(std::move(Job)); }).detach();
  } catch (const std::system_error&) {
    JobEnded();
    return false;
  }
  return true;
}

bool THTTPHandlerPool::Close(std::chrono::milliseconds Drain) {
  bool Drained;
  {
    TMutexLock Lock(Mutex);
    Closing = true;
    Drained = Mutex.WaitFor(AllEnded, Drain, [this]() REQUIRES(Mutex) { return Running == 0; });
  }
  JobReady.notify_all();
  return Drained;
}

void THTTPHandlerPool::Serve(std::function<void()> Job) {
  for (;;) {
    Job();
    Job = nullptr;  // what the job holds goes before it counts as ended
    JobEnded();
    TMutexLock Lock(Mutex);
    if (Closing || Idle >= MaxIdle) return;
    ++Idle;
    const bool Got = Mutex.WaitFor(JobReady, IdleKeep, [this]() REQUIRES(Mutex) { return !Jobs.empty() || Closing; });
    // Closing alone does not end the thread here: a job queued before Close is still taken and
    // run.
    if (!Got || Jobs.empty()) {
      --Idle;  // not claimed by Run, which counts down the threads it hands a job
      return;
    }
    Job = std::move(Jobs.front());
    Jobs.pop_front();
  }
}

void THTTPHandlerPool::JobEnded() {
  {
    TMutexLock Lock(Mutex);
    --Running;
  }
  AllEnded.notify_all();
}
