// TThread: a class that runs its Execute on a thread of its own.
//
// An instance is created suspended: nothing runs until Start. Start runs
// Execute on a new thread; an exception that escapes Execute is caught and ends
// the thread as if Execute had returned. Finished becomes true once Execute has
// returned. With FreeOnTerminate set (before Start), the instance deletes
// itself on its own thread right after Execute; such an instance must be
// created with new, and its creator deletes it only if it was never started.
// Without FreeOnTerminate the owner deletes it from another thread, and the
// destructor waits for the thread; as a derived part is destroyed before that
// wait, an owner of a derived class first makes Execute return (Terminate,
// then wait for Done()).
//
// Because a self-deleting instance cannot be asked whether it has ended, every
// instance hands out a manual-reset TEventObject that outlives it and is
// signalled as the thread's very last step, after the instance has been
// released.
//
// A thread that cannot be created still ends: Start then marks the instance
// Finished, signals Done() and throws the system's error (std::system_error).
// The instance counts as never started: its creator deletes it.
//
// With KeepThread set (before Start), the thread is not ended with the
// instance: from the end of Execute (before the instance is released and
// Done() signalled) it waits, for the life of the process, to run the next instance
// that keeps threads, which Start hands it instead of making a thread. So a
// service that runs instance after instance makes threads only while more of
// them run at once than ever before.
//
// RunHere runs Execute on the calling thread instead, for a creator that
// would only wait for the instance's end: it returns once Execute has
// returned and the instance has been released as FreeOnTerminate says, with
// Finished and Done() as after a thread of its own (KeepThread is not used).
// It makes no thread, so it cannot fail for want of one.
//
// Thread-safety: Terminate, Terminated, Finished and Done may be called from
// any thread while the instance lives; Start, RunHere, SetFreeOnTerminate and
// SetKeepThread only by the creator, before the thread runs.
#ifndef VOLO_PLATFORM_THREAD_H_
#define VOLO_PLATFORM_THREAD_H_

#include <atomic>
#include <memory>
#include <thread>

#include "platform/event.h"

class TThread {
 public:
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;
  virtual ~TThread();

  void Start();
  // Runs the instance on the calling thread (above), instead of Start.
  void RunHere();
  // Sets the stop request that Execute tests through Terminated.
  void Terminate();
  bool Finished() const { return HasFinished.load(); }
  // Signalled after the thread has ended completely (and, with
  // FreeOnTerminate, after the instance has been deleted), or when it could
  // not be created.
  std::shared_ptr<TEventObject> Done() const { return DoneEvent; }

 protected:
  TThread();
  virtual void Execute() = 0;
  bool Terminated() const { return TerminateAsked.load(); }
  void SetFreeOnTerminate(bool Value) { FreeOnTerminate = Value; }
  void SetKeepThread(bool Value) { KeepThread = Value; }

 private:
  // Runs Execute; then Release marks the instance finished and releases it
  // as FreeOnTerminate says, and returns the end signal, which the caller sets.
  void Run();
  std::shared_ptr<TEventObject> Release();
  // A kept thread's life: runs First, then every instance handed to it.
  static void Serve(TThread* First);

  bool FreeOnTerminate = false;  // set by the creator before Start
  bool KeepThread = false;       // set by the creator before Start
  bool Started = false;          // touched by the creator only
  std::atomic<bool> TerminateAsked{false};
  std::atomic<bool> HasFinished{false};
  std::shared_ptr<TEventObject> DoneEvent = std::make_shared<TEventObject>(TEventReset::kManual);
  std::thread Handle;  // joinable only without FreeOnTerminate
};

#endif  // VOLO_PLATFORM_THREAD_H_
