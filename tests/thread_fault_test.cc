// A thread that cannot be created, as when the system is out of threads: the
// shim tests/shims/fail_thread_start.cc makes one TThread::Start of VoloCtl
// fail. The run must report the error and then end at once, or go on serving:
// nobody may wait for the end of a thread that never ran, nothing may leak
// (a sanitized build reports leaks on standard error), and SIGTERM still ends
// the HTTP mode. On the simulated LAN.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/http_mode.h"
#include "tests/support/load_test.h"
#include "tests/support/preloaded.h"
#include "tests/support/sim_lan.h"

namespace {

const std::string kMac = "7A-76-19-0B-94-28";
constexpr int32_t kListenPort = 8080;
const std::string kNoThread = "system_error: Resource temporarily unavailable\n";

// VoloCtl with Args, whose thread made by Of (a text of the mangled type of
// the thread's callable, TThread::Start's by default) fails after Skip others
// have been made.
std::vector<std::string> WithFailingThread(int Skip, const std::vector<std::string>& Args,
                                           const std::string& Of = "7TThread5Start") {
  std::vector<std::string> Argv = {VoloCtlPath()};
  Argv.insert(Argv.end(), Args.begin(), Args.end());
  return Preloaded(VOLO_FAIL_THREAD_SHIM, {"VOLO_FAIL_THREAD_OF=" + Of, "VOLO_FAIL_THREAD_SKIP=" + std::to_string(Skip)},
                   Argv);
}

class ThreadFaultTest : public TOneSocketLanTest {};

struct StartCase {
  std::string Name;
  std::vector<std::string> Args;
  int Skip;  // threads made before the one that fails
  std::string Of = "7TThread5Start";
};

void PrintTo(const StartCase& Case, std::ostream* Out) { *Out << Case.Name; }

class ThreadNotCreatedAtStart : public ThreadFaultTest, public testing::WithParamInterface<StartCase> {};

TEST_P(ThreadNotCreatedAtStart, TheErrorIsReportedAndTheRunEndsAtOnce) {
  const TRunResult Result =
      Lan->RunInController(WithFailingThread(GetParam().Skip, GetParam().Args, GetParam().Of), 20000);
  EXPECT_FALSE(Result.TimedOut);
  EXPECT_EQ(Result.ExitStatus, 1) << "the run failed";
  EXPECT_EQ(Result.Stdout, kNoThread) << "with -q, no line at all reads as a confirmed switch";
  EXPECT_EQ(Socket->Received().size(), 0u) << "a datagram went out";
  EXPECT_EQ(Result.Stderr, "") << "a leak or a race reported at exit";
  EXPECT_LT(Result.ElapsedMs, ScaledTimeMs(1500)) << "waited for a thread that never ran";
  Figure("run whose " + GetParam().Name + " thread cannot be created", "ended in " + std::to_string(Result.ElapsedMs) + " ms");
}

INSTANTIATE_TEST_SUITE_P(
    Table, ThreadNotCreatedAtStart,
    testing::Values(StartCase{"ScanSession", {"-s"}, 0}, StartCase{"SwitchSession", {"-o", kMac}, 0},
                    StartCase{"HttpServer", {"-l", std::to_string(kListenPort), "-q"}, 0},
                    // The server's thread is the first, the start-up scan's the second.
                    StartCase{"HttpStartUpScan", {"-l", std::to_string(kListenPort), "-q"}, 1},
                    // Threads made before the options are read.
                    StartCase{"SignalWatcher", {"-q", "-o", kMac}, 0, "14TSignalWatcher"},
                    StartCase{"ConsoleWriter", {"-q", "-o", kMac}, 0, "14TConsoleWriter"}),
    [](const testing::TestParamInfo<StartCase>& Info) { return Info.param.Name; });

TEST_F(ThreadFaultTest, ACommandWhoseSessionCannotStartIsAnErrorAndTheNextIsServed) {
  // The server's thread, the start-up scan's, then the first command's fails.
  auto Server = Lan->SpawnInController(WithFailingThread(2, {"-l", std::to_string(kListenPort), "-q", "-t", "3"}));
  ASSERT_TRUE(WaitForHttpMode(kListenPort)) << Server->Stdout();

  const THttpReply Failed = SendRaw(kListenPort, BuildRequest("GET", "/scan"), 8000);
  EXPECT_EQ(Failed.Status, 500);
  EXPECT_EQ(Failed.Body, "Resource temporarily unavailable");
  const THttpReply Next = SendRaw(kListenPort, BuildRequest("GET", "/scan"), 8000);
  EXPECT_TRUE(Next.Complete) << "the next command waits for a session that never ran";
  EXPECT_EQ(Next.Body, "{\"result\": true, \"ip\": \"192.0.2.11\", \"mac\": \"" + kMac + "\", \"state\": \"on\"}");

  const auto Signalled = std::chrono::steady_clock::now();
  Server->Signal(SIGTERM);
  const TRunResult Result = Server->Wait(15000);
  const int64_t EndMs = MillisecondsSince(Signalled);
  EXPECT_FALSE(Result.TimedOut) << "SIGTERM did not end the HTTP mode";
  EXPECT_EQ(Result.ExitStatus, 0);
  EXPECT_EQ(Result.Stderr, "");
  EXPECT_LT(EndMs, 6000);
  Figure("HTTP mode end after SIGTERM, one command's thread not created", std::to_string(EndMs) + " ms");
}

}  // namespace
