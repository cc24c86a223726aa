#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "platform/event.h"
#include "tests/support/test_names.h"

namespace {

// Records what happened to it in flags that outlive it.
struct TTrace {
  std::atomic<bool> Executed{false};
  std::atomic<bool> Destroyed{false};
  std::atomic<bool> DestroyedOnOwnThread{false};
  std::thread::id ExecuteThread;
};

class TProbeThread : public TThread {
 public:
  TProbeThread(TTrace& ATrace, bool FreeOnTerminate, bool Fail) : Trace(ATrace), Fail(Fail) {
    SetFreeOnTerminate(FreeOnTerminate);
  }
  ~TProbeThread() override {
    Trace.DestroyedOnOwnThread = std::this_thread::get_id() == Trace.ExecuteThread;
    Trace.Destroyed = true;
  }
  TEventObject Go;

 protected:
  void Execute() override {
    Trace.ExecuteThread = std::this_thread::get_id();
    Go.WaitFor(5000);
    Trace.Executed = true;
    if (Fail) throw std::runtime_error("escapes Execute");
  }

 private:
  TTrace& Trace;
  bool Fail;
};

TEST(TEventObject, IsCreatedClearAndResetsItselfAfterOneWait) {
  TEventObject Event;
  EXPECT_EQ(Event.WaitFor(10), TWaitResult::wrTimeout);
  Event.SetEvent();
  Event.SetEvent();  // signalling twice still releases one wait
  EXPECT_EQ(Event.WaitFor(10), TWaitResult::wrSignaled);
  EXPECT_EQ(Event.WaitFor(10), TWaitResult::wrTimeout);
}

TEST(TEventObject, WakesAWaiterOnAnotherThread) {
  TEventObject Event;
  std::thread Signaller([&] { Event.SetEvent(); });
  EXPECT_EQ(Event.WaitFor(5000), TWaitResult::wrSignaled);
  Signaller.join();
}

TEST(TThread, RunsNothingUntilStart) {
  TTrace Trace;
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
  std::shared_ptr<TThreadDone> Done = Thread->Done();
  Thread->Start();
  Thread->Go.SetEvent();
  ASSERT_TRUE(Done->WaitFor(5000));
  EXPECT_TRUE(Trace.Executed);
  EXPECT_TRUE(Trace.Destroyed);
  EXPECT_TRUE(Trace.DestroyedOnOwnThread);
}

INSTANTIATE_TEST_SUITE_P(ReturnOrError, TThreadEnd, testing::Bool(),
    [](const auto& Info) { return CaseName(Info.index, Info.param ? "Error" : "Return"); });

TEST(TThread, WithoutFreeOnTerminateTheOwnerDeletesAndTheDestructorWaits) {
  TTrace Trace;
  {
    TProbeThread Thread(Trace, false, false);
    Thread.Start();
    Thread.Go.SetEvent();
    for (int I = 0; I < 500 && !Thread.Finished(); ++I) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(Thread.Finished());
    EXPECT_TRUE(Thread.Done()->WaitFor(5000));
  }
  EXPECT_TRUE(Trace.Executed);
  EXPECT_FALSE(Trace.DestroyedOnOwnThread);
}

TEST(TThread, TerminateSetsTheStopRequest) {
  class TLoop : public TThread {
   public:
    std::atomic<int> Rounds{0};

   protected:
    void Execute() override {
      while (!Terminated()) {
        ++Rounds;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  } Loop;
  Loop.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Loop.Terminate();
  EXPECT_TRUE(Loop.Done()->WaitFor(5000));
  EXPECT_GT(Loop.Rounds.load(), 0);
}

TEST(TThread, StartingTwiceIsRefused) {
  TTrace Trace;
  TProbeThread Thread(Trace, false, false);
  Thread.Start();
  EXPECT_THROW(Thread.Start(), std::logic_error);
  Thread.Go.SetEvent();
  EXPECT_TRUE(Thread.Done()->WaitFor(5000));
}

}  // namespace
