// A thread that cannot be created, as when the system is out of threads: the
// shim tests/shims/fail_thread_start.cc makes one thread of VoloCtl (one that
// TThread::Start or the HTTP mode's job queue makes) fail. The run must report
// the error and then end at once, or go on serving: nobody may wait for the
// end of a thread that never ran, nothing may leak (a sanitized build reports
// leaks on standard error), and SIGTERM still ends the HTTP mode. On the
// simulated LAN.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/http_mode.h"
#include "tests/support/load_test.h"
#include "tests/support/preloaded.h"
#include "tests/support/sim_lan.h"
#include "tests/support/test_names.h"

namespace {

const std::string kMac = "7A-76-19-0B-94-28";
const std::string kAbsentMac = "11-22-33-44-55-66";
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
                    // Threads made before a mode's first: the signal watcher
                    // for every mode, the console writer for the HTTP mode.
                    StartCase{"SignalWatcher", {"-q", "-o", kMac}, 0, "14TSignalWatcher"},
                    StartCase{"ConsoleWriter", {"-l", std::to_string(kListenPort), "-q"}, 0, "14TConsoleWriter"}),
    [](const testing::TestParamInfo<StartCase>& Info) { return Info.param.Name; });

// Runs that need no such thread are untouched by its failure: the help and a
// refused command line start no thread at all, and a command-line mode whose
// console keeps up starts no console writer.
struct NoThreadCase {
  std::string Name;
  std::vector<std::string> Args;
  std::string Of;  // the threads that fail
  int ExitStatus;
  std::string Output;  // a text of the standard output
};

void PrintTo(const NoThreadCase& Case, std::ostream* Out) { *Out << Case.Name; }

class ThreadNotNeeded : public ThreadFaultTest, public testing::WithParamInterface<NoThreadCase> {};

TEST_P(ThreadNotNeeded, TheRunIsAsEver) {
  const NoThreadCase& Case = GetParam();
  const TRunResult Result = Lan->RunInController(WithFailingThread(0, Case.Args, Case.Of), 20000);
  EXPECT_FALSE(Result.TimedOut);
  EXPECT_EQ(Result.ExitStatus, Case.ExitStatus) << Result.Stdout;
  EXPECT_THAT(Result.Stdout, testing::HasSubstr(Case.Output));
  EXPECT_THAT(Result.Stdout, testing::Not(testing::HasSubstr("system_error")));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ThreadNotNeeded,
    testing::Values(NoThreadCase{"Help", {"-h"}, "thread11_State_impl", 0, "\nExample:\n"},
                    NoThreadCase{"NoArguments", {}, "thread11_State_impl", 2, "\nExample:\n"},
                    NoThreadCase{"RefusedOption", {"-x"}, "thread11_State_impl", 2, "Invalid option\n"},
                    NoThreadCase{"RefusedMac", {"-o", "7A"}, "thread11_State_impl", 2, "Invalid MacAddress!\n"},
                    NoThreadCase{"Scan", {"-s"}, "14TConsoleWriter", 0, "Scanned WiFi Socket: 192.0.2.11"}),
    [](const auto& Info) { return CaseName(Info.index, Info.param.Name); });

// True once no session of Server holds the turn at the sockets' port (its
// name is not bound), within LimitMs.
bool WaitUntilTurnIsFree(const TProcess& Server, int LimitMs) {
  const auto Until = std::chrono::steady_clock::now() + std::chrono::milliseconds(LimitMs);
  do {
    bool Held = false;
    std::ifstream Names("/proc/" + std::to_string(Server.Pid()) + "/net/unix");
    for (std::string Line; std::getline(Names, Line);) Held = Held || Line.ends_with(" @voloctl-udp-10000");
    if (!Held) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < Until);
  return false;
}

// A command runs its session on the thread that carries it out. A command
// for which the queue has no thread and none can be made waits for the
// command that runs and is carried out after it on that one's thread; the
// next command is served as ever.
TEST_F(ThreadFaultTest, ACommandThatGetsNoThreadIsServedAfterTheRunningOne) {
  // The start-up scan is the first job: it makes the queue's first thread.
  // The first command runs on it once the scan has ended, and the second,
  // beside it, needs a thread of its own: that one fails. (On a busy machine
  // the first command may come before the first thread is free and get the
  // failing thread itself: it then waits a moment for the first one, and the
  // second gets a thread of its own; every answer is the same.)
  auto Server = Lan->SpawnInController(
      WithFailingThread(1, {"-l", std::to_string(kListenPort), "-q", "-t", "3"}, "9TJobQueue5Spawn"));
  ASSERT_TRUE(WaitForHttpMode(kListenPort)) << Server->Stdout();
  ASSERT_TRUE(WaitUntilTurnIsFree(*Server, 10000)) << "the start-up scan has not ended";
  THttpTestConnection Running(kListenPort);
  Running.Send(BuildRequest("GET", "/on/" + kAbsentMac));
  // The start-up scan's request, then the running command's discovery.
  ASSERT_GE(Socket->WaitForReceived(2, static_cast<int>(ScaledTimeMs(10000))).size(), 2u) << "the command never ran";
  const std::string ScanAnswer = "{\"result\": true, \"ip\": \"192.0.2.11\", \"mac\": \"" + kMac + "\", \"state\": \"on\"}";
  const THttpReply Beside = SendRaw(kListenPort, BuildRequest("GET", "/scan"), static_cast<uint32_t>(ScaledTimeMs(10000)));
  EXPECT_EQ(Beside.Body, ScanAnswer) << "the command without a thread was lost";
  EXPECT_EQ(Running.ReadReply(static_cast<uint32_t>(ScaledTimeMs(10000))).Body, "{\"result\": false}");
  const THttpReply Next = SendRaw(kListenPort, BuildRequest("GET", "/scan"), 8000);
  EXPECT_EQ(Next.Body, ScanAnswer);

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
