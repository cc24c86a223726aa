#include "http/job_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Records the jobs that started, and holds the held ones until they are let
// go, one by one or all.
class TJobs {
 public:
  TJobQueue::TJob Job(int Number, bool Hold = false) {
    return [this, Number, Hold] {
      std::unique_lock<std::mutex> Lock(Mutex);
      Started.push_back(Number);
      Running.insert(Number);
      MostAtOnce = std::max(MostAtOnce, Running.size());
      Changed.notify_all();
      if (Hold) Changed.wait_for(Lock, 5s, [this, Number] { return All || Released.count(Number) > 0; });
      Running.erase(Number);
      Ended.push_back(Number);
      Changed.notify_all();
    };
  }
  void Release(int Number) {
    std::lock_guard<std::mutex> Lock(Mutex);
    Released.insert(Number);
    Changed.notify_all();
  }
  void ReleaseAll() {
    std::lock_guard<std::mutex> Lock(Mutex);
    All = true;
    Changed.notify_all();
  }
  // Waits until Count jobs have started; those that have.
  std::vector<int> WaitForStarted(std::size_t Count) {
    std::unique_lock<std::mutex> Lock(Mutex);
    Changed.wait_for(Lock, 5s, [&] { return Started.size() >= Count; });
    return Started;
  }
  std::vector<int> StartedNow() {
    std::lock_guard<std::mutex> Lock(Mutex);
    return Started;
  }
  std::size_t Most() {
    std::lock_guard<std::mutex> Lock(Mutex);
    return MostAtOnce;
  }

 private:
  std::mutex Mutex;
  std::condition_variable Changed;
  std::vector<int> Started;
  std::vector<int> Ended;
  std::set<int> Running;
  std::set<int> Released;
  std::size_t MostAtOnce = 0;
  bool All = false;
};

std::shared_ptr<TJobQueue> MakeQueue(std::size_t MaxRunning = 16, std::size_t PerLine = 16,
                                     std::size_t InAll = 256) {
  return std::make_shared<TJobQueue>(TJobQueue::TLimits{MaxRunning, PerLine, InAll});
}

// Closes Queue and waits for its end.
void Finish(TJobs& Jobs, TJobQueue& Queue) {
  Jobs.ReleaseAll();
  Queue.Close();
  ASSERT_EQ(Queue.Done()->WaitFor(5000), TWaitResult::kSignaled);
}

// Until they have had the time to start, had they been able to.
void Settle() { std::this_thread::sleep_for(100ms); }

TEST(JobQueue, RunsTheJobsOfOneLineOneAtATimeInTheOrderTheyCameOnceOpen) {
  TJobs Jobs;
  auto Queue = MakeQueue();
  for (int Number = 1; Number <= 5; ++Number) ASSERT_NE(Queue->Push("A", false, Jobs.Job(Number)), 0u);
  Settle();
  EXPECT_TRUE(Jobs.StartedNow().empty()) << "a job ran before the queue was open";
  Queue->Open();
  Finish(Jobs, *Queue);
  EXPECT_EQ(Jobs.StartedNow(), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(Jobs.Most(), 1u);
  EXPECT_EQ(Queue->Push("A", false, Jobs.Job(6)), 0u) << "queued after the close";
}

// A held job holds up the later jobs of its line only: those of other lines
// and of no line run beside it.
TEST(JobQueue, JobsOfDifferentLinesRunSideBySide) {
  TJobs Jobs;
  auto Queue = MakeQueue();
  Queue->Open();
  Queue->Push("A", false, Jobs.Job(1, true));
  Queue->Push("A", false, Jobs.Job(2, true));
  Queue->Push("B", false, Jobs.Job(3, true));
  Queue->Push("", false, Jobs.Job(4, true));
  Queue->Push("", false, Jobs.Job(5, true));
  EXPECT_THAT(Jobs.WaitForStarted(4), testing::UnorderedElementsAre(1, 3, 4, 5));
  Settle();
  EXPECT_EQ(Jobs.StartedNow().size(), 4u) << "the second job of a line started beside the first";
  Jobs.Release(1);
  EXPECT_EQ(Jobs.WaitForStarted(5).back(), 2);
  Finish(Jobs, *Queue);
}

// Reads start beside the reads just ahead of them in their line; a switch
// waits for them, and the reads after it wait for the switch.
TEST(JobQueue, ReadsOfOneLineRunTogetherButNeverBesideASwitch) {
  TJobs Jobs;
  auto Queue = MakeQueue();
  Queue->Open();
  Queue->Push("A", true, Jobs.Job(1, true));
  Queue->Push("A", true, Jobs.Job(2, true));
  Queue->Push("A", false, Jobs.Job(3, true));
  Queue->Push("A", true, Jobs.Job(4, true));
  EXPECT_THAT(Jobs.WaitForStarted(2), testing::UnorderedElementsAre(1, 2));
  Jobs.Release(1);
  Settle();
  EXPECT_EQ(Jobs.StartedNow().size(), 2u) << "the switch started beside a read";
  Jobs.Release(2);
  EXPECT_EQ(Jobs.WaitForStarted(3).back(), 3);
  Settle();
  EXPECT_EQ(Jobs.StartedNow().size(), 3u) << "a read started beside the switch";
  Jobs.Release(3);
  EXPECT_EQ(Jobs.WaitForStarted(4).back(), 4);
  Finish(Jobs, *Queue);
}

// Running jobs are bounded; the first of those that wait starts first.
TEST(JobQueue, RunsAtMostMaxRunningAtOnce) {
  TJobs Jobs;
  auto Queue = MakeQueue(3);
  Queue->Open();
  for (int Number = 1; Number <= 6; ++Number) Queue->Push(std::string(1, static_cast<char>('A' + Number)), false, Jobs.Job(Number, true));
  EXPECT_THAT(Jobs.WaitForStarted(3), testing::UnorderedElementsAre(1, 2, 3));
  Settle();
  EXPECT_EQ(Queue->Waiting(), 3u);
  Jobs.Release(2);
  EXPECT_EQ(Jobs.WaitForStarted(4).back(), 4);
  Finish(Jobs, *Queue);
  EXPECT_EQ(Jobs.Most(), 3u);
}

// The bounds count the waiting jobs only, in a line and in all; a place that
// a removed job leaves is free at once, and a job never runs once removed.
TEST(JobQueue, IsBoundedPerLineAndInAllAndAWaitingJobCanBeTakenBack) {
  TJobs Jobs;
  auto Queue = MakeQueue(16, 2, 3);
  Queue->Open();
  const uint64_t Running = Queue->Push("A", false, Jobs.Job(1, true));
  ASSERT_EQ(Jobs.WaitForStarted(1).size(), 1u);
  const uint64_t Second = Queue->Push("A", false, Jobs.Job(2));
  ASSERT_NE(Queue->Push("A", false, Jobs.Job(3)), 0u);
  EXPECT_EQ(Queue->Push("A", false, Jobs.Job(4)), 0u) << "beyond the bound of the line";
  ASSERT_NE(Queue->Push("B", false, Jobs.Job(5, true)), 0u) << "another line's place was taken";
  ASSERT_NE(Queue->Push("B", false, Jobs.Job(6)), 0u);
  EXPECT_EQ(Queue->Push("C", false, Jobs.Job(7)), 0u) << "beyond the bound in all";
  EXPECT_EQ(Queue->Waiting(), 3u);
  EXPECT_FALSE(Queue->Remove(Running)) << "a running job was taken back";
  EXPECT_TRUE(Queue->Remove(Second));
  EXPECT_FALSE(Queue->Remove(Second));
  EXPECT_NE(Queue->Push("A", false, Jobs.Job(8)), 0u) << "the removed job's place is still taken";
  Finish(Jobs, *Queue);
  EXPECT_THAT(Jobs.StartedNow(), testing::UnorderedElementsAre(1, 3, 5, 6, 8));
}

// A job pushed first runs alone: after those that run, ahead of those that
// wait, nothing beside it; pushed before the queue opens, it runs first of
// all.
TEST(JobQueue, AJobPushedFirstRunsAloneAheadOfTheWaitingOnes) {
  TJobs Jobs;
  auto Queue = MakeQueue();
  ASSERT_NE(Queue->Push("A", false, Jobs.Job(1)), 0u);
  ASSERT_NE(Queue->PushFirst(Jobs.Job(2, true)), 0u);
  Queue->Open();
  EXPECT_THAT(Jobs.WaitForStarted(1), testing::ElementsAre(2));
  Settle();
  EXPECT_EQ(Jobs.StartedNow().size(), 1u) << "a job started beside the first";
  Jobs.Release(2);
  EXPECT_THAT(Jobs.WaitForStarted(2), testing::ElementsAre(2, 1));

  ASSERT_NE(Queue->Push("B", false, Jobs.Job(3, true)), 0u);
  ASSERT_EQ(Jobs.WaitForStarted(3).size(), 3u);
  ASSERT_NE(Queue->Push("C", false, Jobs.Job(4)), 0u);  // starts beside 3
  ASSERT_NE(Queue->PushFirst(Jobs.Job(5)), 0u);
  ASSERT_NE(Queue->Push("D", false, Jobs.Job(6)), 0u);
  Settle();
  EXPECT_EQ(Jobs.StartedNow().size(), 4u) << "a job started beside the one that runs before the first";
  Jobs.Release(3);
  Finish(Jobs, *Queue);
  EXPECT_THAT(Jobs.StartedNow(), testing::ElementsAre(2, 1, 3, 4, 5, 6));
}

// Close refuses new jobs but runs those that wait, and only once the queue is
// open: commands that came before their server was set up are answered when
// it stops.
TEST(JobQueue, AfterCloseTheWaitingJobsRunOnceTheQueueIsOpen) {
  TJobs Jobs;
  auto Queue = MakeQueue();
  ASSERT_NE(Queue->Push("A", false, Jobs.Job(1)), 0u);
  ASSERT_NE(Queue->Push("B", false, Jobs.Job(2)), 0u);
  Queue->Close();
  EXPECT_EQ(Queue->Push("A", false, Jobs.Job(3)), 0u) << "queued after the close";
  Settle();
  EXPECT_TRUE(Jobs.StartedNow().empty()) << "a job ran before the queue was open";
  EXPECT_EQ(Queue->Done()->WaitFor(0), TWaitResult::kTimeout) << "done with jobs still waiting";
  Queue->Open();
  ASSERT_EQ(Queue->Done()->WaitFor(5000), TWaitResult::kSignaled);
  EXPECT_THAT(Jobs.StartedNow(), testing::UnorderedElementsAre(1, 2));
}

// A job whose line is free when it is pushed has started: it cannot be taken
// back, even before a thread has picked it up.
TEST(JobQueue, AJobThatFindsItsLineFreeHasStartedAtOnce) {
  for (int Round = 0; Round < 20; ++Round) {
    TJobs Jobs;
    auto Queue = MakeQueue();
    Queue->Open();
    const uint64_t Id = Queue->Push("A", false, Jobs.Job(Round));
    EXPECT_FALSE(Queue->Remove(Id)) << "round " << Round;
    EXPECT_EQ(Jobs.WaitForStarted(1).size(), 1u);
    Finish(Jobs, *Queue);
  }
}

}  // namespace
