/*
 * Exercises events and the life of a thread object: creation, a run by Start or RunHere, the end
 * signal and the release. TProbeThread parks in Execute until a test sets Go, and writes what
 * happens to it into a TTrace that the test can still read once the instance is gone. To simulate
 * a system without threads, the program defines its own pthread_create, which fails while a
 * TNoThreads object is alive. Tests of self-deleting instances fetch Done before the run, because
 * the instance may not be touched afterwards.
 */
#include "platform/thread.h"

#include <dlfcn.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/event.h"
#include "tests/support/test_names.h"

namespace {
// While set, every thread creation in this test program fails as when the
// system is out of threads.
std::atomic<bool> FailThreadCreation{false};
}  // namespace

// Stands in for the C library's pthread_create, which std::thread calls.
extern "C" int pthread_create(pthread_t* Thread, const pthread_attr_t* Attributes, void* (*Routine)(void*),
                              void* Argument) {
  using TCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  // RTLD_NEXT looks past this definition to the next one; calling pthread_create by name would
  // recurse.
  static const TCreate kReal = reinterpret_cast<TCreate>(dlsym(RTLD_NEXT, "pthread_create"));
  // pthread_create returns its error number instead of setting errno, and std::thread turns it
  // into std::system_error.
  if (FailThreadCreation.load()) return EAGAIN;
  return kReal(Thread, Attributes, Routine, Argument);
}

namespace {

// Makes thread creation fail while it lives.
class TNoThreads {
 public:
  TNoThreads() { FailThreadCreation.store(true); }
  TNoThreads(const TNoThreads&) = delete;
  TNoThreads& operator=(const TNoThreads&) = delete;
  // Clears the flag rather than restoring it, so of two nested objects the inner one would end the
  // failure for both.
  ~TNoThreads() { FailThreadCreation.store(false); }
};

// Records what happened to it in flags that outlive it.
struct TTrace {
  std::atomic<bool> Executed{false};
  std::atomic<bool> Destroyed{false};
  std::atomic<bool> DestroyedOnOwnThread{false};
  // Not atomic: the run must have ended, or be on the reading thread, before this is read. It
  // stays the id of no thread when Execute never ran.
  std::thread::id ExecuteThread;
};

class TProbeThread : public TThread {
 public:
  TProbeThread(TTrace& Trace, bool FreeOnTerminate, bool Fail) : Trace(Trace), Fail(Fail) {
    SetFreeOnTerminate(FreeOnTerminate);
  }
  ~TProbeThread() override {
    // Stored before Destroyed, so whoever sees Destroyed set also sees the final value here.
    Trace.DestroyedOnOwnThread = std::this_thread::get_id() == Trace.ExecuteThread;
    Trace.Destroyed = true;
  }
  // Belongs to the derived class and is gone before the base destructor runs, so an owner has to
  // see the run end before it destroys a started probe.
  TEventObject Go;

 protected:
  void Execute() override {
    Trace.ExecuteThread = std::this_thread::get_id();
    // The result is ignored: after 5 seconds the run goes on without a signal, so a forgotten Go
    // cannot hang the program.
    Go.WaitFor(5000);
    // Set before the throw, so a failing run counts as executed too.
    Trace.Executed = true;
    if (Fail) throw std::runtime_error("escapes Execute");
  }

 private:
  TTrace& Trace;
  bool Fail;
};

TEST(TEventObject, IsCreatedClearAndResetsItselfAfterOneWait) {
  TEventObject Event;
  EXPECT_EQ(Event.WaitFor(10), TWaitResult::kTimeout);
  Event.SetEvent();
  Event.SetEvent();  // signalling twice still releases one wait
  EXPECT_EQ(Event.WaitFor(10), TWaitResult::kSignaled);
  EXPECT_EQ(Event.WaitFor(10), TWaitResult::kTimeout);
}

TEST(TEventObject, WaitUntilAPassedDeadlineTellsASignalAndElseTimesOutAtOnce) {
  TEventObject Event;
  const auto Passed = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  EXPECT_EQ(Event.WaitUntil(Passed), TWaitResult::kTimeout);
  Event.SetEvent();
  // The signal counts although the deadline has passed, and this wait uses it up: the next one
  // times out.
  EXPECT_EQ(Event.WaitUntil(Passed), TWaitResult::kSignaled);
  EXPECT_EQ(Event.WaitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(10)), TWaitResult::kTimeout);
}

TEST(TEventObject, WakesAWaiterOnAnotherThread) {
  TEventObject Event;
  // The signal may come before the wait begins; the event keeps it until then.
  std::thread Signaller([&] { Event.SetEvent(); });
  EXPECT_EQ(Event.WaitFor(5000), TWaitResult::kSignaled);
  Signaller.join();
}

TEST(TEventObject, ManualResetStaysSetForEveryWaiter) {
  TEventObject Event(TEventReset::kManual);
  EXPECT_EQ(Event.WaitFor(10), TWaitResult::kTimeout);
  std::atomic<int> Woken{0};
  // Each waiter adds 1 if it was signalled and 0 if it timed out, so the sum of 2 needs both.
  std::thread First([&] { Woken += Event.WaitFor(5000) == TWaitResult::kSignaled; });
  std::thread Second([&] { Woken += Event.WaitFor(5000) == TWaitResult::kSignaled; });
  Event.SetEvent();
  First.join();
  Second.join();
  EXPECT_EQ(Woken.load(), 2);
  EXPECT_EQ(Event.WaitFor(0), TWaitResult::kSignaled);  // and for later ones
}

TEST(TThread, RunsNothingUntilStart) {
  TTrace Trace;
  // FreeOnTerminate is set, but it acts at the end of a run, and here there is none.
  auto* Thread = new TProbeThread(Trace, true, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(Trace.Executed);
  EXPECT_FALSE(Thread->Finished());
  delete Thread;  // never started: the creator releases it
  EXPECT_TRUE(Trace.Destroyed);
}

class TThreadEnd : public testing::TestWithParam<bool> {};

TEST_P(TThreadEnd, FreeOnTerminateDeletesOnItsOwnThreadThenSignalsDone) {
  const bool Fail = GetParam();
  TTrace Trace;
  auto* Thread = new TProbeThread(Trace, true, Fail);
  // Shared ownership keeps the event alive after the thread has deleted the instance that handed
  // it out.
  std::shared_ptr<TEventObject> Done = Thread->Done();
  Thread->Start();
  // Last use of Thread: once Go is set, the instance may be deleted at any moment.
  Thread->Go.SetEvent();
  // Done is signalled after the deletion, so the flags below are final.
  ASSERT_EQ(Done->WaitFor(5000), TWaitResult::kSignaled);
  EXPECT_TRUE(Trace.Executed);
  EXPECT_TRUE(Trace.Destroyed);
  EXPECT_TRUE(Trace.DestroyedOnOwnThread);
}

INSTANTIATE_TEST_SUITE_P(ReturnOrError, TThreadEnd, testing::Bool(),
    [](const auto& Info) { return CaseName(Info.index, Info.param ? "Error" : "Return"); });

// A thread that cannot be created has still ended: whoever waits for its end
// goes on, and its creator releases it as one never started.
class TThreadNotCreated : public testing::TestWithParam<bool> {};

TEST_P(TThreadNotCreated, StartThrowsAndTheThreadHasEnded) {
  const bool FreeOnTerminate = GetParam();
  TTrace Trace;
  auto* Thread = new TProbeThread(Trace, FreeOnTerminate, false);
  std::shared_ptr<TEventObject> Done = Thread->Done();
  {
    // The scope confines the failure to Start; later tests get real threads again.
    TNoThreads NoThreads;
    EXPECT_THROW(Thread->Start(), std::system_error);
  }
  EXPECT_TRUE(Thread->Finished());
  EXPECT_EQ(Done->WaitFor(0), TWaitResult::kSignaled);
  // Needed for both parameter values: a failed Start leaves the instance to its creator even with
  // FreeOnTerminate.
  delete Thread;
  EXPECT_FALSE(Trace.Executed);
  EXPECT_TRUE(Trace.Destroyed);
}

INSTANTIATE_TEST_SUITE_P(FreeOnTerminate, TThreadNotCreated, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& Info) { return Info.param ? "Self" : "Owner"; });

// RunHere runs the instance on the calling thread and returns once it is
// released: with FreeOnTerminate deleted, its end signalled, also when
// Execute throws and when no thread could be made. It cannot be started again.
class TThreadRunHere : public testing::TestWithParam<bool> {};

TEST_P(TThreadRunHere, RunsOnTheCallersThreadAndReleasesTheInstanceBeforeItReturns) {
  const bool Fail = GetParam();
  TTrace Trace;
  auto* Thread = new TProbeThread(Trace, true, Fail);
  std::shared_ptr<TEventObject> Done = Thread->Done();
  // Set beforehand, because RunHere keeps this thread busy until Execute returns, which would
  // otherwise sit out its 5 seconds.
  Thread->Go.SetEvent();
  {
    TNoThreads NoThreads;
    // With Fail set, Execute throws, yet nothing may come out of this call.
    Thread->RunHere();
  }
  EXPECT_EQ(Trace.ExecuteThread, std::this_thread::get_id());
  EXPECT_TRUE(Trace.Executed);
  EXPECT_TRUE(Trace.Destroyed);
  EXPECT_EQ(Done->WaitFor(0), TWaitResult::kSignaled);
}

INSTANTIATE_TEST_SUITE_P(ReturnOrError, TThreadRunHere, testing::Bool(),
    [](const auto& Info) { return CaseName(Info.index, Info.param ? "Error" : "Return"); });

TEST(TThread, RunningHereAfterStartOrTwiceIsRefused) {
  TTrace Trace;
  TProbeThread Started(Trace, false, false);
  Started.Start();
  // Started is still parked on Go, so the refusal meets a run in progress, which then ends
  // normally.
  EXPECT_THROW(Started.RunHere(), std::logic_error);
  Started.Go.SetEvent();
  EXPECT_EQ(Started.Done()->WaitFor(5000), TWaitResult::kSignaled);
  TTrace HereTrace;
  // Without FreeOnTerminate the instance outlives RunHere and can still be asked for its state; an
  // object on the stack must not delete itself.
  TProbeThread Here(HereTrace, false, false);
  Here.Go.SetEvent();
  Here.RunHere();
  EXPECT_TRUE(Here.Finished());
  EXPECT_THROW(Here.Start(), std::logic_error);
}

TEST(TThread, WithoutFreeOnTerminateTheOwnerDeletesAndTheDestructorWaits) {
  TTrace Trace;
  {
    TProbeThread Thread(Trace, false, false);
    Thread.Start();
    Thread.Go.SetEvent();
    // Polls for at most 500 times 10 ms, 5 seconds in all.
    for (int I = 0; I < 500 && !Thread.Finished(); ++I) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(Thread.Finished());
    EXPECT_EQ(Thread.Done()->WaitFor(5000), TWaitResult::kSignaled);
  }
  EXPECT_TRUE(Trace.Executed);
  EXPECT_FALSE(Trace.DestroyedOnOwnThread);
}

TEST(TThread, TerminateSetsTheStopRequest) {
  class TLoop : public TThread {
   public:
    std::atomic<int> Rounds{0};
    TEventObject Looping{TEventReset::kManual};  // set once the first round has run

   protected:
    void Execute() override {
      while (!Terminated()) {
        ++Rounds;
        Looping.SetEvent();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  } Loop;
  Loop.Start();
  // Without this wait Terminate could come before the first check of Terminated, and Rounds would
  // stay 0.
  EXPECT_EQ(Loop.Looping.WaitFor(5000), TWaitResult::kSignaled);
  Loop.Terminate();
  // Execute uses Rounds and Looping, members of the derived class, so the loop must have ended
  // before Loop is destroyed.
  EXPECT_EQ(Loop.Done()->WaitFor(5000), TWaitResult::kSignaled);
  EXPECT_GT(Loop.Rounds.load(), 0);
}

TEST(TThread, StartingTwiceIsRefused) {
  TTrace Trace;
  TProbeThread Thread(Trace, false, false);
  Thread.Start();
  // The first run is parked on Go here; the refused call must leave it able to finish, as the wait
  // on Done shows.
  EXPECT_THROW(Thread.Start(), std::logic_error);
  Thread.Go.SetEvent();
  EXPECT_EQ(Thread.Done()->WaitFor(5000), TWaitResult::kSignaled);
}

}  // namespace
