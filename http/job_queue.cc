/*
 * Schedules jobs from one deque and runs them on detached threads that are reused. Adding a job,
 * opening the queue and ending a job each call StartNow under Mutex, which marks entries as
 * running; the marked ids then go to Spawn with Mutex released, since Spawn locks it itself. An
 * entry stays in the deque while its job runs, because its presence is what holds back later jobs
 * of its line. Threads refer to entries by id, not by pointer, as the deque changes between locks.
 */
#include "http/job_queue.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

TJobQueue::TJobQueue(const TLimits& Limits) : Limits(Limits) {}

uint64_t TJobQueue::Push(const std::string& Line, bool Read, TJob Job) {
  return Add({0, Line, Read, false, false, std::move(Job)}, false);
}

// Shares the empty line with the jobs of no line, so it counts against the same MaxWaitingPerLine
// as they do.
uint64_t TJobQueue::PushFirst(TJob Job) { return Add({0, "", false, true, false, std::move(Job)}, true); }

uint64_t TJobQueue::Add(TEntry Entry, bool First) {
  uint64_t Id;
  std::vector<uint64_t> Started;
  {
    TMutexLock Lock(Mutex);
    if (Closed) return 0;
    // Running entries stay in Entries, so they are subtracted here. The limits are tested before
    // the new job is added: with MaxWaitingPerLine 16, the job that finds 16 waiting in its line
    // is refused, even if it could start at once.
    const std::size_t Waiting = Entries.size() - Running;
    const auto InLine = std::count_if(Entries.begin(), Entries.end(), [&Entry](const TEntry& Other) {
      return !Other.Running && Other.Line == Entry.Line;
    });
    if (Waiting >= Limits.MaxWaiting || static_cast<std::size_t>(InLine) >= Limits.MaxWaitingPerLine) return 0;
    // Counting up before use makes the first id 1, which leaves 0 free to mean refused.
    Id = Entry.Id = ++LastId;
    if (First) {
      // Behind the jobs that run, ahead of those that wait.
      const auto At = std::find_if(Entries.begin(), Entries.end(), [](const TEntry& Other) { return !Other.Running; });
      Entries.insert(At, std::move(Entry));
    } else {
      Entries.push_back(std::move(Entry));
    }
    Started = StartNow();
  }
  for (const uint64_t Next : Started) {
    // StartNow may also have picked older jobs that are still waiting. A failed Spawn for one of
    // those leaves it waiting and does not affect the result for this job.
    if (Spawn(Next) || Next != Id) continue;
    // No thread for it: refused, unless another thread will find it.
    TMutexLock Lock(Mutex);
    // The thread of a running job calls StartNow when that job ends, so the entry can stay and
    // wait for it.
    if (Running > 0) continue;
    Entries.erase(std::find_if(Entries.begin(), Entries.end(), [Id](const TEntry& Other) { return Other.Id == Id; }));
    SignalIfDone();
    return 0;
  }
  return Id;
}

bool TJobQueue::Remove(uint64_t Id) {
  TJob Removed;  // released outside the lock: it may hold a connection
  TMutexLock Lock(Mutex);
  for (auto Entry = Entries.begin(); Entry != Entries.end(); ++Entry) {
    if (Entry->Id != Id) continue;
    if (Entry->Running) return false;
    Removed = std::move(Entry->Job);
    Entries.erase(Entry);
    SignalIfDone();
    return true;
  }
  return false;
}

void TJobQueue::Open() {
  std::vector<uint64_t> Started;
  {
    TMutexLock Lock(Mutex);
    IsOpen = true;
    Started = StartNow();
  }
  for (const uint64_t Id : Started) Spawn(Id);
}

void TJobQueue::Close() {
  TMutexLock Lock(Mutex);
  Closed = true;
  SignalIfDone();
  HandedChanged.notify_all();  // the waiting threads end
}

std::size_t TJobQueue::Waiting() {
  TMutexLock Lock(Mutex);
  return Entries.size() - Running;
}

bool TJobQueue::MayStart(std::size_t Index) const {
  const TEntry& Entry = Entries[Index];
  if (Entry.Alone) return Running == 0;
  if (Entry.Line.empty()) return true;
  // Example for one line holding a running read, a read, a switch and a read: the second starts
  // beside the first, the switch waits because it is no read, and the last read waits because the
  // switch ahead of it has not run.
  for (std::size_t Ahead = 0; Ahead < Index; ++Ahead) {
    const TEntry& Other = Entries[Ahead];
    if (Other.Line != Entry.Line) continue;
    if (!Other.Running || !Other.Read || !Entry.Read) return false;
  }
  return true;
}

std::vector<uint64_t> TJobQueue::StartNow() {
  std::vector<uint64_t> Started;
  if (!IsOpen) return Started;
  // Goes from the oldest entry on, so the earliest job that may start takes the free place.
  // Marking it at once lets the checks of later entries in the same pass see it as running.
  for (std::size_t Index = 0; Index < Entries.size() && Running < Limits.MaxRunning; ++Index) {
    TEntry& Entry = Entries[Index];
    if (Entry.Running) {
      if (Entry.Alone) break;  // nothing beside it
      continue;
    }
    if (MayStart(Index)) {
      Entry.Running = true;
      ++Running;
      Started.push_back(Entry.Id);
    }
    if (Entry.Alone) break;  // nothing ahead of it either
  }
  return Started;
}

bool TJobQueue::Spawn(uint64_t Id) {
  {
    TMutexLock Lock(Mutex);
    if (Idle > 0) {
      // The waiting thread is counted out here, not when it wakes, so that a second Spawn before
      // then cannot count on the same thread.
      --Idle;
      Handed.push_back(Id);
      HandedChanged.notify_one();
      return true;
    }
  }
  try {
    // The thread is detached and nobody joins it; its copy of Self keeps the queue alive until
    // RunFrom returns.
    std::thread([Self = shared_from_this(), Id] { Self->RunFrom(Id); }).detach();
    return true;
  } catch (const std::system_error&) {
    TMutexLock Lock(Mutex);
    // Undoes the mark made by StartNow, so a later StartNow can pick the job again.
    if (TEntry* Entry = Find(Id)) Entry->Running = false;
    --Running;
    return false;
  }
}

TJobQueue::TEntry* TJobQueue::Find(uint64_t Id) {
  for (TEntry& Entry : Entries) {
    if (Entry.Id == Id) return &Entry;
  }
  return nullptr;
}

void TJobQueue::RunFrom(uint64_t Id) {
  for (;;) {
    TJob Job;
    {
      TMutexLock Lock(Mutex);
      // The job is moved out under the lock but runs without it, so it may call the queue's own
      // methods.
      Job = std::move(Find(Id)->Job);
    }
    try {
      Job();
    } catch (...) {
      // A job answers its own failures; nothing may end the queue.
    }
    Job = nullptr;  // what it holds goes before the next job starts
    std::vector<uint64_t> Started;
    {
      TMutexLock Lock(Mutex);
      Entries.erase(std::find_if(Entries.begin(), Entries.end(), [Id](const TEntry& Entry) { return Entry.Id == Id; }));
      --Running;
      Started = StartNow();
      SignalIfDone();
      if (Started.empty()) {
        // Waits to be handed the next job; Spawn counts it out of Idle.
        ++Idle;
        Mutex.Wait(HandedChanged, [this]() REQUIRES(Mutex) { return !Handed.empty() || Closed; });
        // A job already handed over is still taken after Close; the thread ends only when there is
        // none for it.
        if (Handed.empty()) {
          --Idle;
          return;
        }
        Started.push_back(Handed.front());
        Handed.pop_front();
      }
    }
    // This thread goes on with the first; the others go to threads of their own.
    Id = Started.front();
    for (std::size_t I = 1; I < Started.size(); ++I) Spawn(Started[I]);
  }
}

void TJobQueue::SignalIfDone() {
  // Checked after each removal of an entry and in Close, since either can come last. Running
  // entries count too, so the event waits for them.
  if (Closed && Entries.empty()) DoneEvent->SetEvent();
}
