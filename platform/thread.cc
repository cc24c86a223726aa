#include "platform/thread.h"

#include <condition_variable>
#include <deque>
#include <stdexcept>
#include <system_error>

#include "platform/mutex.h"

namespace {

// The kept threads that wait for an instance, and the instances handed to
// them. Never destroyed: its threads wait on it until the process ends.
struct TKeptThreads {
  TMutex Mutex;
  std::condition_variable Handed;
  std::size_t Waiting GUARDED_BY(Mutex) = 0;  // threads not yet handed an instance
  std::deque<TThread*> Started GUARDED_BY(Mutex);
};

TKeptThreads& KeptThreads() {
  static TKeptThreads* const Instance = new TKeptThreads;
  return *Instance;
}

}  // namespace

TThread::TThread() = default;

TThread::~TThread() {
  if (Handle.joinable()) Handle.join();
  // A kept thread has no handle: its end signal tells that it has let go.
  if (Started && KeepThread && !FreeOnTerminate) DoneEvent->Wait();
}

void TThread::Start() {
  if (Started) throw std::logic_error("TThread: already started");
  Started = true;
  if (KeepThread) {
    TKeptThreads& Kept = KeptThreads();
    TMutexLock Lock(Kept.Mutex);
    if (Kept.Waiting > 0) {
      --Kept.Waiting;
      Kept.Started.push_back(this);
      Kept.Handed.notify_one();
      return;
    }
  }
  // A self-deleting instance cannot join itself, so nobody keeps its handle;
  // it may already be gone when the constructor of NewThread returns, so
  // nothing of it is read after that.
  const bool Detach = FreeOnTerminate || KeepThread;
  const bool Keep = KeepThread;
  std::thread NewThread;
  try {
    NewThread = std::thread([this, Keep] {
      if (Keep) return Serve(this);
      Run();
      Release()->SetEvent();
    });
  } catch (const std::system_error&) {
    // Never ran, yet it has ended: whoever waits for it must not wait forever.
    HasFinished.store(true);
    DoneEvent->SetEvent();
    throw;
  }
  if (Detach) {
    NewThread.detach();
  } else {
    Handle = std::move(NewThread);
  }
}

void TThread::RunHere() {
  if (Started) throw std::logic_error("TThread: already started");
  Started = true;
  Run();
  Release()->SetEvent();
}

void TThread::Terminate() { TerminateAsked.store(true); }

void TThread::Run() {
  try {
    Execute();
  } catch (...) {
    // An error that escapes Execute ends the thread like a normal return.
  }
}

std::shared_ptr<TEventObject> TThread::Release() {
  std::shared_ptr<TEventObject> DoneSignal = DoneEvent;
  const bool SelfDelete = FreeOnTerminate;
  HasFinished.store(true);
  if (SelfDelete) delete this;
  return DoneSignal;
}

void TThread::Serve(TThread* First) {
  TKeptThreads& Kept = KeptThreads();
  for (TThread* Instance = First;;) {
    Instance->Run();
    TMutexLock Lock(Kept.Mutex);
    // Counted as waiting before the instance is released: whoever starts the
    // next instance on its release or its end signal finds this thread (the
    // next instance waits for the release to finish).
    ++Kept.Waiting;
    Lock.Unlock();
    Instance->Release()->SetEvent();
    Lock.Lock();
    Kept.Mutex.Wait(Kept.Handed, [&Kept]() REQUIRES(Kept.Mutex) { return !Kept.Started.empty(); });
    Instance = Kept.Started.front();
    Kept.Started.pop_front();
  }
}
