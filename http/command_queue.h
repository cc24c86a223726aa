// TCommandQueue: the HTTP mode's commands, carried out one at a time, in the
// order in which they came, on one thread of the queue's own.
//
// A command waits as an entry of a bounded deque, never as a thread: Push
// refuses a command while MaxWaiting wait already. A waiting command can be
// taken back (Remove, when its client has gone): its place is free at once
// and it never runs. A command pushed while the queue is open and nothing
// waits or runs counts as started from that moment: it can no longer be
// taken back.
//
// Jobs run only once the queue is open (Open), so that commands that come in
// before their server is set up wait for it. After Close no command is
// queued any more; those still waiting run, in order (they see that their
// server is stopping and answer at once), and then the thread ends and Done
// is signalled.
//
// Ownership: create with std::make_shared; the thread holds the queue until
// it ends, so the last owner may let go at any time. A job holds what it
// needs itself. Thread-safety: every method may be called from any thread;
// the jobs run on the queue's thread only.
#ifndef VOLO_HTTP_COMMAND_QUEUE_H_
#define VOLO_HTTP_COMMAND_QUEUE_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/event.h"

class TCommandQueue : public std::enable_shared_from_this<TCommandQueue> {
 public:
  // Runs with its own id.
  using TJob = std::function<void(uint64_t Id)>;

  explicit TCommandQueue(std::size_t MaxWaiting);
  TCommandQueue(const TCommandQueue&) = delete;
  TCommandQueue& operator=(const TCommandQueue&) = delete;

  // Starts the queue's thread; throws std::system_error when it cannot.
  // Once, right after construction.
  void StartThread();

  // Queues Job behind the jobs that wait; its id, or 0 when MaxWaiting jobs
  // wait already or the queue is closed.
  uint64_t Push(TJob Job);
  // As Push, but ahead of every job that waits: it runs next, or first when
  // the queue is not open yet.
  uint64_t PushFirst(TJob Job);

  // Takes back the job Id if it still waits: true, and it never runs. False
  // once it has started (or when there is no such job).
  bool Remove(uint64_t Id);

  // Jobs run from now on.
  void Open();

  // No job is queued from now on; the thread ends once the jobs queued
  // before have run.
  void Close();

  // Signalled when the thread has ended (or could not start).
  std::shared_ptr<TEventObject> Done() const { return FDone; }

  // Jobs waiting now, not counting the one that runs.
  std::size_t Waiting();

 private:
  struct TEntry {
    uint64_t Id;
    TJob Job;
  };

  uint64_t Add(TJob Job, bool First);
  void Run();

  const std::size_t MaxWaiting;
  const std::shared_ptr<TEventObject> FDone = std::make_shared<TEventObject>(TEventReset::erManual);

  std::mutex Mutex;
  std::condition_variable Changed;
  std::deque<TEntry> Entries;  // protected by Mutex; the first may have started
  uint64_t Started = 0;        // the id of the job that runs or is about to; protected by Mutex
  uint64_t LastId = 0;         // protected by Mutex
  bool IsOpen = false;         // protected by Mutex
  bool Closed = false;         // protected by Mutex
};

#endif  // VOLO_HTTP_COMMAND_QUEUE_H_
