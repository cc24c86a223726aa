// The HTTP mode under sustained load on the simulated LAN: 5,000 scan
// requests, 50 switches and 10,000 page requests, from several clients at
// once. Every request must be answered rightly, and the process must come
// back to the resident memory it had after a warm-up, and to the threads it
// had at rest and those it keeps for the commands.
// The sanitized builds run a tenth of the load; there ASan's exit check finds
// leaks (and TSan races), which would show on the standard error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/http_mode.h"
#include "tests/support/load_test.h"
#include "tests/support/sim_lan.h"

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

const std::string kMac = "7A-76-19-0B-94-28";
constexpr int32_t kListenPort = 8080;
constexpr int kScanClients = 2;
constexpr int kPageClients = 4;
// Commands wait their turn behind a switch, which takes over a second.
constexpr uint32_t kCommandWaitMs = 20000;

// What /proc/PID/status tells of a process; zeros once it has gone.
struct TProcessStatus {
  int64_t VmRssKb = 0;
  int64_t Threads = 0;
};

TProcessStatus ReadStatus(pid_t Pid) {
  std::ifstream Status("/proc/" + std::to_string(Pid) + "/status");
  TProcessStatus Result;
  std::string Name;
  while (Status >> Name) {
    if (Name == "VmRSS:") Status >> Result.VmRssKb;
    if (Name == "Threads:") Status >> Result.Threads;
    Status.ignore(1 << 16, '\n');
  }
  return Result;
}

// How many requests of each kind one load sends.
struct TLoad {
  int64_t Scans = 0;
  int64_t Switches = 0;
  int64_t Pages = 0;
};

// How a load went; the peaks are sampled every few milliseconds.
struct TLoadResult {
  int64_t Sent = 0;
  int64_t Answered = 0;            // with the right answer
  std::vector<std::string> Wrong;  // the first few wrong answers
  int64_t Milliseconds = 0;
  TProcessStatus Peak;
};

class SoakTest : public testing::Test {
 protected:
  void SetUp() override {
    Lan = std::make_unique<TSimLan>(1);
    Lan->EnterController();
    Socket = Lan->StartSocket(1, {"--mac", kMac, "--state", "0"});
    Server = StartHttpMode(*Lan, kListenPort, {"-q", "-t", "5"});
  }

  void TearDown() override {
    Server.reset();
    Socket.reset();
    Lan.reset();
  }

  // Runs Load from kScanClients scan clients, one switch client (on and off
  // in turn) and kPageClients page clients, all at once.
  TLoadResult Run(const TLoad& Load) {
    TLoadResult Result;
    Result.Sent = Load.Scans + Load.Switches + Load.Pages;
    std::mutex Mutex;
    std::atomic<int64_t> Answered{0};
    auto Check = [&](const THttpReply& Reply, const std::string& Target, bool Right) {
      if (Right) {
        ++Answered;
        return;
      }
      std::lock_guard<std::mutex> Lock(Mutex);
      if (Result.Wrong.size() < 5) Result.Wrong.push_back(Target + " -> " + Reply.StatusLine + " " + Reply.Body);
    };
    // A refused or unanswered request counts as a wrong answer.
    auto Ask = [](const std::string& Target, uint32_t WaitMs) {
      try {
        return SendRaw(kListenPort, BuildRequest("GET", Target), WaitMs);
      } catch (const std::runtime_error& Error) {
        THttpReply Reply;
        Reply.StatusLine = Error.what();
        return Reply;
      }
    };
    const std::string Ip = Lan->SocketIp(1);
    const std::string ScanOn =
        "{\"result\": true, \"ip\": \"" + Ip + "\", \"mac\": \"" + kMac + "\", \"state\": \"on\"}";
    const std::string ScanOff =
        "{\"result\": true, \"ip\": \"" + Ip + "\", \"mac\": \"" + kMac + "\", \"state\": \"off\"}";
    const std::vector<std::string> PagePaths = {"/", "/help", "/mac", "/index.html?from=soak"};

    std::atomic<bool> Running{true};
    std::thread Monitor([&] {
      while (Running.load()) {
        const TProcessStatus Now = ReadStatus(Server->Pid());
        Result.Peak.VmRssKb = std::max(Result.Peak.VmRssKb, Now.VmRssKb);
        Result.Peak.Threads = std::max(Result.Peak.Threads, Now.Threads);
        std::this_thread::sleep_for(5ms);
      }
    });
    const TClock::time_point Start = TClock::now();
    std::vector<std::thread> Clients;
    for (int C = 0; C < kScanClients; ++C) {
      Clients.emplace_back([&, C] {
        for (int64_t I = C; I < Load.Scans; I += kScanClients) {
          const THttpReply Reply = Ask("/scan", kCommandWaitMs);
          Check(Reply, "/scan", Reply.Status == 200 && (Reply.Body == ScanOn || Reply.Body == ScanOff));
        }
      });
    }
    Clients.emplace_back([&] {
      for (int64_t I = 0; I < Load.Switches; ++I) {
        const std::string Target = (I % 2 == 0 ? "/on/" : "/off/") + kMac;
        const THttpReply Reply = Ask(Target, kCommandWaitMs);
        Check(Reply, Target, Reply.Status == 200 && Reply.Body == "{\"result\": true}");
      }
    });
    for (int C = 0; C < kPageClients; ++C) {
      Clients.emplace_back([&, C] {
        for (int64_t I = C; I < Load.Pages; I += kPageClients) {
          const std::string& Target = PagePaths[static_cast<std::size_t>(I) % PagePaths.size()];
          const THttpReply Reply = Ask(Target, 5000);
          Check(Reply, Target, Reply.Status == 200 && Reply.Body.find("</html>") != std::string::npos);
        }
      });
    }
    for (std::thread& Client : Clients) Client.join();
    Result.Milliseconds = MillisecondsSince(Start);
    Running.store(false);
    Monitor.join();
    Result.Answered = Answered.load();
    return Result;
  }

  // Waits until the server is down to Threads threads (its handlers and
  // sessions have ended), at most a few seconds; its status then.
  TProcessStatus WaitIdle(int64_t Threads) {
    const TClock::time_point Start = TClock::now();
    TProcessStatus Now = ReadStatus(Server->Pid());
    while (Now.Threads > Threads && MillisecondsSince(Start) < ScaledTimeMs(5000)) {
      std::this_thread::sleep_for(20ms);
      Now = ReadStatus(Server->Pid());
    }
    // Freed memory may reach the process's counters a moment after its threads end.
    std::this_thread::sleep_for(200ms);
    return ReadStatus(Server->Pid());
  }

  std::unique_ptr<TSimLan> Lan;
  std::unique_ptr<TSimSocket> Socket;
  std::unique_ptr<TProcess> Server;
};

TEST_F(SoakTest, EveryRequestIsAnsweredAndMemoryAndThreadsComeBack) {
  // Idle: the start-up scan has found the socket and its session has ended.
  std::this_thread::sleep_for(500ms);
  const TProcessStatus Idle = ReadStatus(Server->Pid());

  const TLoadResult WarmUp = Run({ScaledCount(200), 2, ScaledCount(1000)});
  EXPECT_EQ(WarmUp.Answered, WarmUp.Sent) << testing::PrintToString(WarmUp.Wrong);
  const TProcessStatus Warm = WaitIdle(Idle.Threads);

  const TLoad Load{ScaledCount(5000), ScaledCount(50), ScaledCount(10000)};
  const TLoadResult Soak = Run(Load);
  const TProcessStatus After = WaitIdle(Warm.Threads);

  EXPECT_EQ(Soak.Answered, Soak.Sent) << "wrong or missing answers, the first: " << testing::PrintToString(Soak.Wrong);
  // The threads of the commands and their sessions are kept for the next
  // ones: at most as many as ran at once, which is two of each for every
  // command client (its command, and the tail of its last one). Beyond that
  // a thread has leaked.
  const int64_t Kept = 2 * 2 * (kScanClients + 1);
  EXPECT_LE(After.Threads, Idle.Threads + Kept)
      << "threads at rest " << Idle.Threads << ", after warm-up " << Warm.Threads << ", after the load "
      << After.Threads;
  // ASan's allocator holds freed memory back in quarantine: resident memory
  // says nothing there, and its leak check at exit stands in.
  if (!IsSanitizedRun()) {
    EXPECT_LE(After.VmRssKb * 10, Warm.VmRssKb * 11)
        << "resident memory after warm-up " << Warm.VmRssKb << " kB, after the load " << After.VmRssKb << " kB";
  }

  EndHttpModeCleanly(*Server);

  Figure("idle resident memory of the HTTP mode",
         std::to_string(Idle.VmRssKb) + " kB, " + std::to_string(Idle.Threads) + " threads");
  Figure("resident memory after warm-up",
         std::to_string(Warm.VmRssKb) + " kB, " + std::to_string(Warm.Threads) + " threads");
  Figure("resident memory after the load",
         std::to_string(After.VmRssKb) + " kB, " + std::to_string(After.Threads) + " threads");
  Figure("peak under the load",
         std::to_string(Soak.Peak.VmRssKb) + " kB, " + std::to_string(Soak.Peak.Threads) + " threads");
  Figure("requests answered rightly", std::to_string(Soak.Answered) + " of " + std::to_string(Soak.Sent) + " (" +
                                          std::to_string(Load.Scans) + " scans, " + std::to_string(Load.Switches) +
                                          " switches, " + std::to_string(Load.Pages) + " pages) in " +
                                          std::to_string(Soak.Milliseconds) + " ms");
}

}  // namespace
