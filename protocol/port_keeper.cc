#include "protocol/port_keeper.h"

#include <utility>

#include "platform/port_turn.h"
#include "protocol/socket_receiver.h"

TPortKeeper::TPortKeeper(std::shared_ptr<TSocketReceiver> Receiver, std::chrono::milliseconds KeepFor)
    : Receiver(std::move(Receiver)), KeepFor(KeepFor), Thread([this] { Run(); }) {}

TPortKeeper::~TPortKeeper() { Stop(); }

void TPortKeeper::Keep() {
  TMutexLock Lock(Mutex);
  if (Stopped) return;
  std::unique_ptr<TPortTurn> Share = TPortTurn::Join(Receiver->Port(), static_cast<uint32_t>(KeepFor.count()));
  if (!Share) {
    // No turn to keep, or a run of another process waits for it.
    Until = TClock::now();
  } else {
    if (!Turn) {
      try {
        Receiver->Hold();
      } catch (...) {
        return;  // the port cannot be bound: nothing to keep
      }
    }
    // The new share counts before the old one goes: the turn is never left.
    Turn = std::move(Share);
    Until = TClock::now() + KeepFor;
  }
  Wait.Wake();
}

void TPortKeeper::Stop() {
  {
    TMutexLock Lock(Mutex);
    Stopped = true;
  }
  Wait.Wake();
  std::call_once(Joined, [this] { Thread.join(); });
}

bool TPortKeeper::Keeping() {
  TMutexLock Lock(Mutex);
  return Turn != nullptr;
}

void TPortKeeper::Run() {
  for (;;) {
    int Asked = -1;
    TClock::time_point Deadline = TClock::time_point::max();
    {
      TMutexLock Lock(Mutex);
      if (Stopped) break;
      if (Turn) {
        // Stays open while Turn is replaced: the process holds the turn
        // throughout.
        Asked = Turn->AskedFd();
        Deadline = Until;
      }
    }
    const TReadableWait::TResult Result = Wait.Wait(Asked, Deadline);
    std::unique_ptr<TPortTurn> Kept;
    {
      TMutexLock Lock(Mutex);
      if (Turn && (Result == TReadableWait::TResult::kReadable || TClock::now() >= Until)) Kept = std::move(Turn);
    }
    LetGo(std::move(Kept));
  }
  std::unique_ptr<TPortTurn> Kept;
  {
    TMutexLock Lock(Mutex);
    Kept = std::move(Turn);
  }
  LetGo(std::move(Kept));
}

void TPortKeeper::LetGo(std::unique_ptr<TPortTurn> Kept) {
  if (!Kept) return;
  Receiver->Release();
  Kept.reset();
}
