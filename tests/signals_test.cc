// TSignalWatcher: SIGINT and SIGTERM become calls of its handler, except a
// signal that was ignored when the watcher was made, which stays ignored.
#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// True once Calls has reached Wanted, false after 5 seconds.
bool WaitForCalls(const std::atomic<int>& Calls, int Wanted) {
  for (int I = 0; I < 500 && Calls.load() < Wanted; ++I) std::this_thread::sleep_for(10ms);
  return Calls.load() >= Wanted;
}

// Sets the disposition of Number while it lives.
class TDisposition {
 public:
  TDisposition(int Number, void (*Handler)(int)) : Number(Number) {
    struct sigaction Action {};
    Action.sa_handler = Handler;
    sigaction(Number, &Action, &Saved);
  }
  TDisposition(const TDisposition&) = delete;
  TDisposition& operator=(const TDisposition&) = delete;
  ~TDisposition() { sigaction(Number, &Saved, nullptr); }

 private:
  int Number;
  struct sigaction Saved {};
};

// Restores the signal mask of the calling thread when it goes, after taking
// SIGINT and SIGTERM that are still pending (a blocked signal stays pending
// even while it is ignored).
class TSignalMaskGuard {
 public:
  TSignalMaskGuard() { pthread_sigmask(SIG_SETMASK, nullptr, &Saved); }
  TSignalMaskGuard(const TSignalMaskGuard&) = delete;
  TSignalMaskGuard& operator=(const TSignalMaskGuard&) = delete;
  ~TSignalMaskGuard() {
    sigset_t Both;
    sigemptyset(&Both);
    sigaddset(&Both, SIGINT);
    sigaddset(&Both, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &Both, nullptr);
    const timespec Now{0, 0};
    while (sigtimedwait(&Both, nullptr, &Now) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &Saved, nullptr);
  }

 private:
  sigset_t Saved;
};

struct TIgnoreCase {
  std::string Name;
  std::vector<int> Ignored;  // before the watcher is made
  int Watched;               // the other signal, or 0 when both are ignored
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const TIgnoreCase& Case, std::ostream* Out) { *Out << Case.Name; }

// Each case ignores one or both of the signals before the watcher is made:
// those must change nothing, the other must still reach the handler.
class IgnoredSignal : public testing::TestWithParam<TIgnoreCase> {};

TEST_P(IgnoredSignal, StaysIgnoredAndTheOtherIsWatched) {
  TSignalMaskGuard Mask;
  std::vector<std::unique_ptr<TDisposition>> Dispositions;
  for (int Ignored : GetParam().Ignored) Dispositions.push_back(std::make_unique<TDisposition>(Ignored, SIG_IGN));
  const int Watched = GetParam().Watched;
  if (Watched != 0) Dispositions.push_back(std::make_unique<TDisposition>(Watched, SIG_DFL));
  std::atomic<int> Calls{0};
  {
    TSignalWatcher Watcher([&Calls] { ++Calls; });
    for (int Ignored : GetParam().Ignored) kill(getpid(), Ignored);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(Calls.load(), 0) << "an ignored signal reached the handler";
    if (Watched != 0) {
      kill(getpid(), Watched);
      EXPECT_TRUE(WaitForCalls(Calls, 1));
    }
  }
  EXPECT_EQ(Calls.load(), Watched != 0 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, IgnoredSignal,
                         testing::Values(TIgnoreCase{"SigInt", {SIGINT}, SIGTERM},
                                         TIgnoreCase{"SigTerm", {SIGTERM}, SIGINT},
                                         TIgnoreCase{"Both", {SIGINT, SIGTERM}, 0}),
                         [](const testing::TestParamInfo<TIgnoreCase>& Info) { return Info.param.Name; });

}  // namespace
