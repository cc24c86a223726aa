#include "platform/thread.h"

#include <chrono>
#include <stdexcept>

void TThreadDone::Signal() {
  {
    std::lock_guard<std::mutex> Lock(Mutex);
    Set = true;
  }
  Changed.notify_all();
}

bool TThreadDone::WaitFor(uint32_t Milliseconds) {
  std::unique_lock<std::mutex> Lock(Mutex);
  return Changed.wait_for(Lock, std::chrono::milliseconds(Milliseconds), [this] { return Set; });
}

void TThreadDone::Wait() {
  std::unique_lock<std::mutex> Lock(Mutex);
  Changed.wait(Lock, [this] { return Set; });
}

TThread::TThread() = default;

TThread::~TThread() {
  if (Handle.joinable()) {
    if (Handle.get_id() == std::this_thread::get_id()) {
      Handle.detach();  // deleted from its own Execute: nothing left to wait for
    } else {
      Handle.join();
    }
  }
}

void TThread::Start() {
  if (Started) throw std::logic_error("TThread: already started");
  Started = true;
  // A self-deleting instance cannot join itself, so nobody keeps its handle;
  // it may already be gone when the constructor of NewThread returns, so
  // nothing of it is read after that.
  const bool Detach = FreeOnTerminate;
  std::thread NewThread([this] { Run(); });
  if (Detach) {
    NewThread.detach();
  } else {
    Handle = std::move(NewThread);
  }
}

void TThread::Terminate() { FTerminated.store(true); }

void TThread::Run() {
  try {
    Execute();
  } catch (...) {
    // An error that escapes Execute ends the thread like a normal return.
  }
  std::shared_ptr<TThreadDone> DoneSignal = FDone;
  const bool SelfDelete = FreeOnTerminate;
  FFinished.store(true);
  if (SelfDelete) delete this;
  DoneSignal->Signal();
}
