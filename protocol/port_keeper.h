// TPortKeeper: keeps the process's turn at the sockets' port, and the port
// bound, for a while after a command, so that a command that comes within
// that while joins the turn that the process still holds and its session
// finds the port bound, instead of taking the turn and binding the port
// anew. A service that answers one request after another pays for both once
// per burst, not once per request.
//
// It keeps only what a session of the process holds when Keep is called: it
// never takes the turn itself, nor waits for it. It lets go (unbinds, then
// leaves the turn) when the while has passed since the last Keep, on Stop,
// and as soon as a run of another process waits for the port: such a run
// asks who holds the turn (TPortTurn::AskedFd) when it finds it held, so the
// keeper delays another controller by a moment, never by its while. A Keep
// that finds a run of another process waiting keeps nothing.
//
// Ownership: owns one thread, which waits without waking while nothing is
// kept, its share of the turn and its hold on the receiver. Thread-safety:
// Keep and Stop from any thread; the destructor stops it.
#ifndef VOLO_PROTOCOL_PORT_KEEPER_H_
#define VOLO_PROTOCOL_PORT_KEEPER_H_

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/mutex.h"
#include "platform/readable_wait.h"

class TPortTurn;
class TSocketReceiver;

class TPortKeeper {
 public:
  using TClock = std::chrono::steady_clock;

  // Throws std::system_error when its thread cannot be made.
  TPortKeeper(std::shared_ptr<TSocketReceiver> Receiver, std::chrono::milliseconds KeepFor);
  TPortKeeper(const TPortKeeper&) = delete;
  TPortKeeper& operator=(const TPortKeeper&) = delete;
  ~TPortKeeper();

  // Keeps the turn and the bound port for KeepFor from now: call it while a
  // session of the process holds the turn (as its command ends). Does
  // nothing after Stop; never throws (what cannot be kept is not).
  void Keep() noexcept EXCLUDES(Mutex);
  // Lets go of what is kept and keeps nothing more; returns once it has.
  void Stop() EXCLUDES(Mutex);
  // True while the keeper holds a share of the turn or its hold on the
  // port, until both are let go of.
  bool Keeping() EXCLUDES(Mutex);

 private:
  // The thread's loop: waits for the while to pass, an asking run or Stop,
  // and lets go then.
  void Run() EXCLUDES(Mutex);
  // Takes Turn to be let go of, which Keeping tells until LetGo is done.
  std::unique_ptr<TPortTurn> TakeTurn() REQUIRES(Mutex);
  // Lets go of Kept, taken by TakeTurn: the port first, then the turn.
  void LetGo(std::unique_ptr<TPortTurn> Kept) EXCLUDES(Mutex);

  const std::shared_ptr<TSocketReceiver> Receiver;
  const std::chrono::milliseconds KeepFor;
  TReadableWait Wait;

  TMutex Mutex;
  std::unique_ptr<TPortTurn> Turn GUARDED_BY(Mutex);  // with a hold on Receiver
  TClock::time_point Until GUARDED_BY(Mutex);
  bool Stopped GUARDED_BY(Mutex) = false;
  bool LettingGo GUARDED_BY(Mutex) = false;  // taken from Turn, not yet let go of

  std::once_flag Joined;
  std::thread Thread;  // last: it runs Run, which uses the members above
};

#endif  // VOLO_PROTOCOL_PORT_KEEPER_H_
