// TJobQueue: the HTTP mode's jobs, each in the line of the socket it
// names, carried out on threads of the queue's own.
//
// A job is pushed into a line (the socket's MAC text; "" for no line). In
// one line jobs start in the order they came, each once the one before it
// has ended; but reads (jobs pushed with Read) start beside the reads just
// ahead of them, as nothing is switched between them. Jobs of different
// lines, and jobs of no line, run side by side, at most Limits.MaxRunning at
// once, each on a thread of the queue; among the jobs that may start, the one
// that came first starts first. A thread that finds no job to run waits for
// the next one rather than end, so that a queue in use makes no thread per
// job: it has at most as many as ever ran at once, and they end with Close.
// A job pushed with PushFirst runs alone: ahead of every job that waits, and
// nothing starts beside it until it has ended.
//
// A waiting job is an entry of a bounded deque, never a thread: Push refuses
// a job while Limits.MaxWaitingPerLine wait in its line, or
// Limits.MaxWaiting in all. A waiting job can be taken back (Remove, when its
// client has gone): its place is free at once and it never runs. A job that
// may start when it is pushed (the queue open, its line free, a place to
// run) counts as started from that moment: it can no longer be taken back.
//
// Jobs run only once the queue is open (Open), so that commands that come in
// before their server is set up wait for it. After Close no job is queued
// any more; those still waiting run in turn once the queue is open (they see
// that their server is stopping and answer at once): a queue closed before
// it was opened runs none until Open. Done is signalled once the queue is
// closed and no job waits or runs.
//
// Ownership: create with std::make_shared; each of its threads holds the
// queue until Close, so the last owner may let go at any time after it. A job holds what it needs
// itself. Thread-safety: every method may be called from any thread; the
// jobs run on the queue's threads only.
#ifndef VOLO_HTTP_JOB_QUEUE_H_
#define VOLO_HTTP_JOB_QUEUE_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/event.h"
#include "platform/mutex.h"

class TJobQueue : public std::enable_shared_from_this<TJobQueue> {
 public:
  using TJob = std::function<void()>;

  struct TLimits {
    std::size_t MaxRunning = 16;
    std::size_t MaxWaitingPerLine = 16;
    std::size_t MaxWaiting = 256;
  };

  explicit TJobQueue(const TLimits& Limits);
  TJobQueue(const TJobQueue&) = delete;
  TJobQueue& operator=(const TJobQueue&) = delete;

  // Queues Job at the end of Line; its id, or 0 when it is refused: its line
  // or the queue is full, the queue is closed, or no thread could be made
  // for it while nothing else runs.
  uint64_t Push(const std::string& Line, bool Read, TJob Job) EXCLUDES(Mutex);
  // Queues Job ahead of every job that waits, to run alone; as Push.
  uint64_t PushFirst(TJob Job) EXCLUDES(Mutex);

  // Takes back the job Id if it still waits: true, and it never runs. False
  // once it has started (or when there is no such job).
  bool Remove(uint64_t Id) EXCLUDES(Mutex);

  // Jobs run from now on.
  void Open() EXCLUDES(Mutex);

  // No job is queued from now on; Done is signalled once the jobs queued
  // before have run.
  void Close() EXCLUDES(Mutex);

  // Signalled once the queue is closed and no job waits or runs.
  std::shared_ptr<TEventObject> Done() const { return DoneEvent; }

  // Jobs waiting now, not counting those that run.
  std::size_t Waiting() EXCLUDES(Mutex);

 private:
  struct TEntry {
    uint64_t Id = 0;
    std::string Line;
    bool Read = false;
    bool Alone = false;
    bool Running = false;
    TJob Job;
  };

  uint64_t Add(TEntry Entry, bool First) EXCLUDES(Mutex);
  // Marks the jobs that may start now as running; their ids.
  std::vector<uint64_t> StartNow() REQUIRES(Mutex);
  bool MayStart(std::size_t Index) const REQUIRES(Mutex);
  // Hands the started job Id to a waiting thread of the queue, or starts one
  // for it; false, with the job back among the waiting ones, when no thread
  // could be made.
  bool Spawn(uint64_t Id) EXCLUDES(Mutex);
  // A thread of the queue: runs Id, then what it finds or is handed, until
  // the queue is closed while it waits.
  void RunFrom(uint64_t Id) EXCLUDES(Mutex);
  // Signals Done once closed and idle.
  void SignalIfDone() REQUIRES(Mutex);
  TEntry* Find(uint64_t Id) REQUIRES(Mutex);

  const TLimits Limits;
  const std::shared_ptr<TEventObject> DoneEvent = std::make_shared<TEventObject>(TEventReset::kManual);

  TMutex Mutex;
  std::deque<TEntry> Entries GUARDED_BY(Mutex);  // in the order they came, the first ones first
  std::size_t Running GUARDED_BY(Mutex) = 0;
  uint64_t LastId GUARDED_BY(Mutex) = 0;
  bool IsOpen GUARDED_BY(Mutex) = false;
  bool Closed GUARDED_BY(Mutex) = false;
  // Threads that wait for a job, and the started jobs handed to them.
  std::size_t Idle GUARDED_BY(Mutex) = 0;
  std::deque<uint64_t> Handed GUARDED_BY(Mutex);
  std::condition_variable HandedChanged;
};

#endif  // VOLO_HTTP_JOB_QUEUE_H_
