// TPortTurn inside a simulated LAN's controller namespace (abstract socket
// names live per network namespace, so nothing here meets the machine's own).
// Another process's hold on the name, its published deadline and its place
// in the queue are stood in for by binding the names directly, which is all
// that the kernel sees of them.
#include "platform/port_turn.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/unix_names.h"
#include "tests/support/load_test.h"
#include "tests/support/other_run.h"
#include "tests/support/sim_lan.h"

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

constexpr uint16_t kPort = 10000;

// Binds Name as another process would: the socket, or -1 when it is taken.
int BindName(const std::string& Name) { return BindAbstractName(Name, SOCK_DGRAM); }

int BindName(uint16_t Port) { return BindName(TPortTurn::NameOf(Port)); }

bool NameIsFree(uint16_t Port) {
  const int Fd = BindName(Port);
  if (Fd < 0) return false;
  close(Fd);
  return true;
}

int64_t Ns(TClock::time_point Time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Time.time_since_epoch()).count();
}

// An upper bound of Plain ms in a plain run, as a duration.
std::chrono::milliseconds Scaled(int64_t Plain) { return std::chrono::milliseconds(ScaledTimeMs(Plain)); }

TTurnRequest Waiting(uint32_t WaitMs) {
  TTurnRequest Request;
  Request.WaitMs = WaitMs;
  return Request;
}

std::string OwnProgram() {
  std::string Program;
  std::getline(std::ifstream("/proc/self/comm"), Program);
  return Program;
}

// A process that only waits, to stand for another run in the queue.
class TIdleProcess {
 public:
  TIdleProcess() : Pid(fork()) {
    if (Pid == 0) {
      pause();
      _exit(0);
    }
  }
  ~TIdleProcess() {
    kill(Pid, SIGKILL);
    waitpid(Pid, nullptr, 0);
  }
  const pid_t Pid;
};

// Runs Body in a child process, a copy of this one in the same namespaces,
// and gives its exit status: 0 when Body recorded no failure (the child
// prints its failures as they come). What Body changes for the rest of a
// process's life stays in the child, so that the tests after it, in any
// order, find the process as it was.
int RunInChildProcess(const std::function<void()>& Body) {
  std::fflush(nullptr);
  const pid_t Child = fork();
  if (Child == 0) {
    try {
      Body();
    } catch (const std::exception& Error) {
      ADD_FAILURE() << "escaped: " << Error.what();
    }
    std::fflush(nullptr);
    _exit(testing::Test::HasFailure() ? 1 : 0);
  }
  int Status = 0;
  if (Child < 0 || waitpid(Child, &Status, 0) != Child) return -1;
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
}

class PortTurnTest : public testing::Test {
 protected:
  void SetUp() override {
    Lan = std::make_unique<TSimLan>(1);
    Lan->EnterController();
  }
  void TearDown() override { Lan.reset(); }

  std::unique_ptr<TSimLan> Lan;
};

TEST_F(PortTurnTest, IsTheNameOfThePortAndIsSharedWithinTheProcess) {
  EXPECT_EQ(TPortTurn::NameOf(kPort), "voloctl-udp-10000");
  auto First = std::make_unique<TPortTurn>(kPort, TTurnRequest());
  EXPECT_FALSE(NameIsFree(kPort));
  auto Second = std::make_unique<TPortTurn>(kPort, TTurnRequest());  // joins without waiting
  EXPECT_TRUE(NameIsFree(kPort + 1)) << "another port is not held";
  First.reset();
  EXPECT_FALSE(NameIsFree(kPort)) << "released while a session still holds it";
  Second.reset();
  EXPECT_TRUE(NameIsFree(kPort));
  TPortTurn Again(kPort, TTurnRequest());
  EXPECT_FALSE(NameIsFree(kPort));
}

// A holder that publishes no deadline (here the test itself) is waited for as
// long as the run's own wait, and named.
TEST_F(PortTurnTest, AHolderWithoutADeadlineIsWaitedForTheRunsOwnTimeAndNamed) {
  const int Other = BindName(kPort);
  ASSERT_GE(Other, 0);
  const std::string Busy =
      "UDP port 10000 is held by process " + std::to_string(getpid()) + " (" + OwnProgram() + "): no turn within ";
  const TClock::time_point Start = TClock::now();
  try {
    TPortTurn Turn(kPort, Waiting(300));
    ADD_FAILURE() << "got a turn that another process holds";
  } catch (const EPortBusy& Error) {
    EXPECT_EQ(Error.what(), Busy + "300 ms");
  }
  EXPECT_GE(TClock::now() - Start, 300ms);
  EXPECT_THROW(TPortTurn(kPort, Waiting(0)), EPortBusy);
  close(Other);
}

// A holder's published deadline is waited for beyond the run's own wait; a
// holder that overruns it by more than a second is given up.
TEST_F(PortTurnTest, APublishedDeadlineIsWaitedForAndAnOverrunGivenUp) {
  const std::string Self = std::to_string(getpid());
  int Other = BindName(kPort);
  int Deadline = BindName("voloctl-udp-10000.held." + std::to_string(Ns(TClock::now() + 2s)) + "." + Self);
  ASSERT_GE(Other, 0);
  ASSERT_GE(Deadline, 0);
  TClock::time_point Start = TClock::now();  // before the holder's 600 ms begin
  std::thread Leave([&] {
    std::this_thread::sleep_for(600ms);
    close(Other);  // as a holder leaves: the turn first, its deadline last
    close(Deadline);
  });
  EXPECT_NO_THROW(TPortTurn(kPort, Waiting(100)));
  EXPECT_GE(TClock::now() - Start, 600ms);
  Leave.join();

  Other = BindName(kPort);
  Deadline = BindName("voloctl-udp-10000.held." + std::to_string(Ns(TClock::now() + 200ms)) + "." + Self);
  Start = TClock::now();
  try {
    TPortTurn Turn(kPort, Waiting(100000));
    ADD_FAILURE() << "got a turn that another process holds";
  } catch (const EPortBusy& Error) {
    EXPECT_THAT(Error.what(), testing::StartsWith("UDP port 10000 is held by process " + Self + " (" + OwnProgram() +
                                                  ") beyond its deadline: no turn within "));
  }
  EXPECT_GE(TClock::now() - Start, 1200ms);
  EXPECT_LT(TClock::now() - Start, Scaled(5000));
  close(Deadline);
  close(Other);
}

// A free port goes to the run that asked first. A run that asked earlier and
// does not take it (a stopped process, or one that leaves it for a second)
// does not hold up the others.
TEST_F(PortTurnTest, RunsThatAskedEarlierGoFirstUnlessTheyAreStopped) {
  TIdleProcess Earlier;
  const int Entry = BindName("voloctl-udp-10000.wait." + std::to_string(Ns(TClock::now() - 1s)) + "." +
                             std::to_string(Earlier.Pid));
  ASSERT_GE(Entry, 0);
  TClock::time_point Start = TClock::now();
  {
    TPortTurn Turn(kPort, Waiting(0));
    EXPECT_GE(TClock::now() - Start, 1s) << "went before a run that asked earlier";
  }
  kill(Earlier.Pid, SIGSTOP);
  Start = TClock::now();
  {
    TPortTurn Turn(kPort, Waiting(0));
    // Below the second that a run which does not take its turn is given,
    // in a sanitized run too.
    EXPECT_LT(TClock::now() - Start, std::min(Scaled(500), std::chrono::milliseconds(900)))
        << "waited for a stopped run";
  }
  close(Entry);
}

// Every thread of the process that waits gets the turn once the other
// process lets go within their waits.
TEST_F(PortTurnTest, WaitersGetTheTurnWhenTheOtherProcessLetsGo) {
  const int Other = BindName(kPort);
  ASSERT_GE(Other, 0);
  std::atomic<int> Got{0};
  std::vector<std::thread> Waiters;
  for (int I = 0; I < 3; ++I) {
    Waiters.emplace_back([&Got] {
      try {
        TPortTurn Turn(kPort, Waiting(5000));
        ++Got;
        std::this_thread::sleep_for(100ms);  // overlapping holds
      } catch (const EPortBusy&) {
        // counted as not got
      }
    });
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Got.load(), 0);
  close(Other);
  for (std::thread& Waiter : Waiters) Waiter.join();
  EXPECT_EQ(Got.load(), 3);
  EXPECT_TRUE(NameIsFree(kPort));
}

// While a run of another process waits for the turn, the process's next
// session does not join the turn it holds: it asks in line once the process
// lets go, after the run that waited.
TEST_F(PortTurnTest, ASessionDoesNotJoinAheadOfAWaitingRunOfAnotherProcess) {
  TOtherRun Other(kPort, 20000, 300);
  auto First = std::make_unique<TPortTurn>(kPort, TTurnRequest());
  Other.Ask();
  const auto Waits = [&Other] {
    const auto Names = ReadBoundNames(TPortTurn::NameOf(kPort) + ".wait.");
    return Names && std::any_of(Names->begin(), Names->end(), [&Other](const TBoundName& Name) {
             return Name.Name.ends_with("." + std::to_string(Other.Pid()));
           });
  };
  const TClock::time_point Start = TClock::now();
  while (!Waits() && TClock::now() - Start < Scaled(5000)) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(Waits()) << "the other process never asked";
  std::atomic<bool> Joined{false};
  std::thread Next([&Joined] {
    TPortTurn Second(kPort, Waiting(20000));
    Joined = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(Joined.load()) << "joined ahead of the waiting run";
  First.reset();
  EXPECT_TRUE(Other.GotTurnWithin(static_cast<int>(ScaledTimeMs(5000)))) << "the waiting run did not go next";
  EXPECT_FALSE(Joined.load()) << "the session went before the run that waited";
  Next.join();
  EXPECT_TRUE(Joined.load());
  EXPECT_EQ(Other.Wait(), 0);
}

// A run whose request is withdrawn (an HTTP client that has gone) stops
// waiting at once.
TEST_F(PortTurnTest, AWithdrawnRequestStopsWaiting) {
  const int Other = BindName(kPort);
  ASSERT_GE(Other, 0);
  std::atomic<bool> Gone{false};
  TTurnRequest Request = Waiting(20000);
  Request.Cancelled = [&Gone] { return Gone.load(); };
  std::thread Withdraw([&Gone] {
    std::this_thread::sleep_for(200ms);
    Gone = true;
  });
  const TClock::time_point Start = TClock::now();
  try {
    TPortTurn Turn(kPort, Request);
    ADD_FAILURE() << "got a turn that another process holds";
  } catch (const EPortBusy& Error) {
    EXPECT_THAT(Error.what(), testing::EndsWith(": the run ended before its turn"));
  }
  EXPECT_LT(TClock::now() - Start, Scaled(5000));
  Withdraw.join();
  close(Other);
}

// A stop request ends the waits for a turn, present and later ones, long
// before their time runs out. The cancellation is for the rest of the
// process's life: it runs in a child process.
TEST_F(PortTurnTest, CancelledWaitsGiveUpAtOnce) {
  EXPECT_EQ(RunInChildProcess([] {
              const int Other = BindName(kPort);
              ASSERT_GE(Other, 0);
              const TClock::time_point Start = TClock::now();
              std::string Message;
              std::thread Waiter([&Message] {
                try {
                  TPortTurn Turn(kPort, Waiting(20000));
                } catch (const EPortBusy& Error) {
                  Message = Error.what();
                }
              });
              std::this_thread::sleep_for(200ms);
              TPortTurn::CancelWaits();
              Waiter.join();
              EXPECT_EQ(Message, "UDP port 10000 is held by process " + std::to_string(getpid()) + " (" +
                                     OwnProgram() + "): the run ended before its turn");
              EXPECT_THROW(TPortTurn(kPort, Waiting(20000)), EPortBusy);
              EXPECT_LT(TClock::now() - Start, Scaled(10000)) << "the waits ran their course";
              close(Other);
            }),
            0)
      << "the child process failed (see above)";
  // This process waits as before.
  const int Other = BindName(kPort);
  ASSERT_GE(Other, 0);
  const TClock::time_point Start = TClock::now();
  EXPECT_THROW(TPortTurn(kPort, Waiting(300)), EPortBusy);
  EXPECT_GE(TClock::now() - Start, 300ms) << "the cancellation reached this process";
  close(Other);
}

}  // namespace
