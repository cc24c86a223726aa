#include "http/command_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Records the jobs that ran, and holds each one until it is let go.
class TJobs {
 public:
  TCommandQueue::TJob Job(int Number, bool Hold = false) {
    return [this, Number, Hold](uint64_t) {
      std::unique_lock<std::mutex> Lock(Mutex);
      Overlapped = Overlapped || Running;
      Running = true;
      Ran.push_back(Number);
      Changed.notify_all();
      if (Hold) Changed.wait_for(Lock, 5s, [this] { return Released; });
      Running = false;
    };
  }
  void Release() {
    std::lock_guard<std::mutex> Lock(Mutex);
    Released = true;
    Changed.notify_all();
  }
  bool WaitForRan(std::size_t Count) {
    std::unique_lock<std::mutex> Lock(Mutex);
    return Changed.wait_for(Lock, 5s, [&] { return Ran.size() >= Count; });
  }
  std::vector<int> Order() {
    std::lock_guard<std::mutex> Lock(Mutex);
    return Ran;
  }
  bool Overlapped = false;  // read after the queue's end

 private:
  std::mutex Mutex;
  std::condition_variable Changed;
  std::vector<int> Ran;
  bool Running = false;
  bool Released = false;
};

std::shared_ptr<TCommandQueue> MakeQueue(std::size_t MaxWaiting) {
  auto Queue = std::make_shared<TCommandQueue>(MaxWaiting);
  Queue->StartThread();
  return Queue;
}

TEST(CommandQueue, RunsTheJobsOneAtATimeInTheOrderTheyCameOnceOpen) {
  TJobs Jobs;
  auto Queue = MakeQueue(16);
  for (int Number = 1; Number <= 5; ++Number) ASSERT_NE(Queue->Push(Jobs.Job(Number)), 0u);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(Jobs.Order().empty()) << "a job ran before the queue was open";
  Queue->Open();
  Queue->Close();
  ASSERT_EQ(Queue->Done()->WaitFor(5000), TWaitResult::wrSignaled);
  EXPECT_EQ(Jobs.Order(), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_FALSE(Jobs.Overlapped);
  EXPECT_EQ(Queue->Push(Jobs.Job(6)), 0u) << "queued after the close";
}

// The bound counts the waiting jobs only; a place that a removed job leaves
// is free at once, and a job never runs once removed.
TEST(CommandQueue, IsBoundedAndAWaitingJobCanBeTakenBack) {
  TJobs Jobs;
  auto Queue = MakeQueue(2);
  Queue->Open();
  const uint64_t Running = Queue->Push(Jobs.Job(1, true));
  ASSERT_TRUE(Jobs.WaitForRan(1));
  const uint64_t Second = Queue->Push(Jobs.Job(2));
  ASSERT_NE(Queue->Push(Jobs.Job(3)), 0u);
  EXPECT_EQ(Queue->Push(Jobs.Job(4)), 0u) << "beyond the bound";
  EXPECT_EQ(Queue->Waiting(), 2u);
  EXPECT_FALSE(Queue->Remove(Running)) << "a running job was taken back";
  EXPECT_TRUE(Queue->Remove(Second));
  EXPECT_FALSE(Queue->Remove(Second));
  EXPECT_NE(Queue->Push(Jobs.Job(5)), 0u) << "the removed job's place is still taken";
  Jobs.Release();
  Queue->Close();
  ASSERT_EQ(Queue->Done()->WaitFor(5000), TWaitResult::wrSignaled);
  EXPECT_EQ(Jobs.Order(), (std::vector<int>{1, 3, 5}));
}

// A job pushed first runs ahead of those that wait, after the one that runs;
// pushed before the queue opens, it runs first of all. It is bounded as any.
TEST(CommandQueue, AJobPushedFirstGoesAheadOfTheWaitingOnes) {
  TJobs Jobs;
  auto Queue = MakeQueue(2);
  ASSERT_NE(Queue->Push(Jobs.Job(1, true)), 0u);
  ASSERT_NE(Queue->PushFirst(Jobs.Job(2)), 0u);
  Queue->Open();
  ASSERT_TRUE(Jobs.WaitForRan(2));  // 1 runs and is held
  ASSERT_NE(Queue->Push(Jobs.Job(3)), 0u);
  ASSERT_NE(Queue->PushFirst(Jobs.Job(4)), 0u);
  EXPECT_EQ(Queue->PushFirst(Jobs.Job(5)), 0u) << "beyond the bound";
  Jobs.Release();
  Queue->Close();
  ASSERT_EQ(Queue->Done()->WaitFor(5000), TWaitResult::wrSignaled);
  EXPECT_EQ(Jobs.Order(), (std::vector<int>{2, 1, 4, 3}));
  EXPECT_FALSE(Jobs.Overlapped);
}

// A job pushed while nothing waits or runs has started: it cannot be taken
// back, even before the queue's thread has picked it up.
TEST(CommandQueue, AJobThatFindsTheQueueIdleHasStartedAtOnce) {
  for (int Round = 0; Round < 20; ++Round) {
    TJobs Jobs;
    auto Queue = MakeQueue(16);
    Queue->Open();
    const uint64_t Id = Queue->Push(Jobs.Job(Round));
    EXPECT_FALSE(Queue->Remove(Id)) << "round " << Round;
    EXPECT_TRUE(Jobs.WaitForRan(1));
    Queue->Close();
    EXPECT_EQ(Queue->Done()->WaitFor(5000), TWaitResult::wrSignaled);
  }
}

}  // namespace
