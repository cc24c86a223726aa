#include "http/command_queue.h"

#include <system_error>
#include <thread>
#include <utility>

TCommandQueue::TCommandQueue(std::size_t AMaxWaiting) : MaxWaiting(AMaxWaiting) {}

void TCommandQueue::StartThread() {
  try {
    std::thread([Self = shared_from_this()] { Self->Run(); }).detach();
  } catch (const std::system_error&) {
    FDone->SetEvent();  // nobody waits for a thread that never ran
    throw;
  }
}

uint64_t TCommandQueue::Push(TJob Job) { return Add(std::move(Job), false); }

uint64_t TCommandQueue::PushFirst(TJob Job) { return Add(std::move(Job), true); }

uint64_t TCommandQueue::Add(TJob Job, bool First) {
  uint64_t Id;
  {
    std::lock_guard<std::mutex> Lock(Mutex);
    if (Closed) return 0;
    // The first entry is the one that runs, once it has started.
    const bool Idle = Entries.empty();
    const bool Running = !Idle && Entries.front().Id == Started;
    if (Entries.size() - (Running ? 1 : 0) >= MaxWaiting) return 0;
    Id = ++LastId;
    Entries.insert(First ? Entries.begin() + (Running ? 1 : 0) : Entries.end(), {Id, std::move(Job)});
    if (Idle && IsOpen) Started = Id;
  }
  Changed.notify_all();
  return Id;
}

bool TCommandQueue::Remove(uint64_t Id) {
  TJob Removed;  // released outside the lock: it may hold a connection
  {
    std::lock_guard<std::mutex> Lock(Mutex);
    if (Id == 0 || Id == Started) return false;
    for (auto Entry = Entries.begin(); Entry != Entries.end(); ++Entry) {
      if (Entry->Id != Id) continue;
      Removed = std::move(Entry->Job);
      Entries.erase(Entry);
      return true;
    }
  }
  return false;
}

void TCommandQueue::Open() {
  {
    std::lock_guard<std::mutex> Lock(Mutex);
    IsOpen = true;
  }
  Changed.notify_all();
}

void TCommandQueue::Close() {
  {
    std::lock_guard<std::mutex> Lock(Mutex);
    Closed = true;
  }
  Changed.notify_all();
}

std::size_t TCommandQueue::Waiting() {
  std::lock_guard<std::mutex> Lock(Mutex);
  return Entries.size() - (!Entries.empty() && Entries.front().Id == Started ? 1 : 0);
}

void TCommandQueue::Run() {
  std::unique_lock<std::mutex> Lock(Mutex);
  for (;;) {
    // Untimed: the queue sleeps until a job or the close comes.
    Changed.wait(Lock, [this] { return (IsOpen && !Entries.empty()) || (Closed && Entries.empty()); });
    if (Entries.empty()) break;
    const uint64_t Id = Started = Entries.front().Id;
    TJob Job = std::move(Entries.front().Job);
    Lock.unlock();
    try {
      Job(Id);
    } catch (...) {
      // A job answers its own failures; nothing may end the queue.
    }
    Job = nullptr;  // what it holds goes before the next job starts
    Lock.lock();
    Entries.pop_front();
    Started = 0;
    // The next one has started the moment this one ended.
    if (!Entries.empty()) Started = Entries.front().Id;
  }
  Lock.unlock();
  FDone->SetEvent();
}
