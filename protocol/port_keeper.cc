#include "protocol/port_keeper.h"

#include <utility>

#include "platform/port_turn.h"
#include "protocol/socket_receiver.h"

TPortKeeper::TPortKeeper(std::shared_ptr<TSocketReceiver> Receiver, std::chrono::milliseconds KeepFor)
    : Receiver(std::move(Receiver)), KeepFor(KeepFor), Thread([this] { Run(); }) {}

TPortKeeper::~TPortKeeper() { Stop(); }

void TPortKeeper::Keep() noexcept {
  const auto KeepMs = static_cast<uint32_t>(KeepFor.count());
  try {
    TMutexLock Lock(Mutex);
    if (Stopped) return;
    if (Turn) {
      // Kept already: the while starts again. The thread, which watches for
      // runs that ask, looks at the time again when the old while ends.
      Turn->HoldFor(KeepMs);
      Until = TClock::now() + KeepFor;
      return;
    }
    std::unique_ptr<TPortTurn> Share = TPortTurn::Join(Receiver->Port(), KeepMs);
    if (!Share) return;  // no turn to keep, or a run of another process waits for it
    Receiver->Hold();    // throws when the port cannot be bound: Share goes
    Turn = std::move(Share);
    Until = TClock::now() + KeepFor;
    Wait.Wake();  // the thread watches the turn from now on
  } catch (...) {
    // Nothing more is kept: the next command takes the turn and binds anew.
  }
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
  return Turn != nullptr || LettingGo;
}

void TPortKeeper::Run() {
  for (;;) {
    int Asked = -1;
    TClock::time_point Deadline = TClock::time_point::max();
    {
      TMutexLock Lock(Mutex);
      if (Stopped) break;
      if (Turn) {
        // Open as long as Turn is kept: the process holds the turn.
        Asked = Turn->AskedFd();
        Deadline = Until;
      }
    }
    const TReadableWait::TResult Result = Wait.Wait(Asked, Deadline);
    std::unique_ptr<TPortTurn> Kept;
    {
      TMutexLock Lock(Mutex);
      if (Turn && (Result == TReadableWait::TResult::kReadable || TClock::now() >= Until)) Kept = TakeTurn();
    }
    LetGo(std::move(Kept));
  }
  std::unique_ptr<TPortTurn> Kept;
  {
    TMutexLock Lock(Mutex);
    Kept = TakeTurn();
  }
  LetGo(std::move(Kept));
}

std::unique_ptr<TPortTurn> TPortKeeper::TakeTurn() {
  LettingGo = Turn != nullptr;
  return std::move(Turn);
}

void TPortKeeper::LetGo(std::unique_ptr<TPortTurn> Kept) {
  if (!Kept) return;
  try {
    Receiver->Release();
  } catch (...) {
    // The receiver could not close the port; the hold is given back all the
    // same, and the turn goes with Kept.
  }
  Kept.reset();
  TMutexLock Lock(Mutex);
  LettingGo = false;
}
