#include "platform/thread.h"

#include <stdexcept>
#include <system_error>

TThread::TThread() = default;

TThread::~TThread() {
  if (Handle.joinable()) Handle.join();
}

void TThread::Start() {
  if (Started) throw std::logic_error("TThread: already started");
  Started = true;
  // A self-deleting instance cannot join itself, so nobody keeps its handle;
  // it may already be gone when the constructor of NewThread returns, so
  // nothing of it is read after that.
  const bool Detach = FreeOnTerminate;
  std::thread NewThread;
  try {
    NewThread = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    // Never ran, yet it has ended: whoever waits for it must not wait forever.
    FFinished.store(true);
    FDone->SetEvent();
    throw;
  }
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
  std::shared_ptr<TEventObject> DoneSignal = FDone;
  const bool SelfDelete = FreeOnTerminate;
  FFinished.store(true);
  if (SelfDelete) delete this;
  DoneSignal->SetEvent();
}
