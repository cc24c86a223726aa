// A socket that dies in the middle of an exchange, on the simulated LAN: the
// simulator is killed (SIGKILL) at a chosen step of a switch, and VoloCtl must
// end with its message within the time-out, never hang; the HTTP mode must
// answer the request with no result and go on serving.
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
#include "tests/support/sim_lan.h"

namespace {

using namespace std::chrono_literals;

const std::string kMac = "7A-76-19-0B-94-28";
constexpr int32_t kListenPort = 8080;
constexpr int kTimeoutSeconds = 2;

// Command codes as the simulator logs them (bytes 4..5 in hex).
const std::string kDiscover = "7167";
const std::string kSubscribe = "636C";
const std::string kControl = "6463";

// Waits up to TimeoutMs until Socket has received a request with Command,
// then kills it at once; false when the request never came.
bool KillOnRequest(TSimSocket& Socket, const std::string& Command, int TimeoutMs) {
  const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  while (std::chrono::steady_clock::now() < End) {
    for (const TLoggedDatagram& Datagram : Socket.Received()) {
      if (Datagram.Hex.substr(8, 4) == Command) {
        kill(Socket.Pid(), SIGKILL);
        return true;
      }
    }
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// How long VoloCtl may take with -t T: the run ends once more than T whole
// seconds have passed, looked at every 500 ms, after the session has stopped.
int MaxRunMs() { return (kTimeoutSeconds + 2) * 1000 + (IsSanitizedRun() ? 3000 : 0); }

class FaultTest : public testing::Test {
 protected:
  void SetUp() override { Lan = std::make_unique<TSimLan>(1); }
  void TearDown() override { Lan.reset(); }

  std::unique_ptr<TSimLan> Lan;
};

struct KillCase {
  std::string Name;
  std::vector<std::string> SimOptions;
  std::string KillOn;  // the request at whose arrival the simulator dies
  std::string Stdout;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const KillCase& Case, std::ostream* Out) { *Out << Case.Name; }

class SwitchKill : public FaultTest, public testing::WithParamInterface<KillCase> {};

TEST_P(SwitchKill, TheSwitchEndsWithItsMessageWithinTheTimeout) {
  std::vector<std::string> Options = {"--mac", kMac};
  Options.insert(Options.end(), GetParam().SimOptions.begin(), GetParam().SimOptions.end());
  auto Socket = Lan->StartSocket(1, Options);
  auto Switch = Lan->SpawnInController({VoloCtlPath(), "-o", kMac, "-t", std::to_string(kTimeoutSeconds)});
  ASSERT_TRUE(KillOnRequest(*Socket, GetParam().KillOn, 5000)) << Switch->Stdout();

  const TRunResult Result = Switch->Wait(20000);
  EXPECT_FALSE(Result.TimedOut) << "the switch hangs";
  EXPECT_EQ(Result.ExitStatus, 1) << "no confirmation: the run failed";
  EXPECT_EQ(Result.Stdout, GetParam().Stdout);
  EXPECT_EQ(Result.Stderr, "");
  EXPECT_GE(Result.ElapsedMs, kTimeoutSeconds * 1000) << "it gave up before its time-out";
  EXPECT_LT(Result.ElapsedMs, MaxRunMs());
  Figure("switch with the socket killed " + GetParam().Name,
         "ended in " + std::to_string(Result.ElapsedMs) + " ms (time-out " + std::to_string(kTimeoutSeconds) + " s)");
}

INSTANTIATE_TEST_SUITE_P(
    Table, SwitchKill,
    testing::Values(
        // Killed while its discovery reply is still on the way.
        KillCase{"BeforeTheDiscoveryReply", {"--delay-ms", "1500"}, kDiscover, "Discovering...\nnot found!\n"},
        // Killed as the subscription arrives: found, then silence.
        KillCase{
            "AfterTheDiscoveryReply", {}, kSubscribe, "Discovering...\nFound WiFi Socket: 192.0.2.11\nno response!\n"},
        // Killed with the confirmation of the switch still on the way.
        KillCase{"WithTheConfirmationPending",
                 {"--delay-ms", "800"},
                 kControl,
                 "Discovering...\nFound WiFi Socket: 192.0.2.11\nno response!\n"}),
    [](const testing::TestParamInfo<KillCase>& Info) { return Info.param.Name; });

TEST_F(FaultTest, TheHttpModeAnswersNoResultForAKilledSocketAndServesTheNextOne) {
  Lan->EnterController();
  auto Socket = Lan->StartSocket(1, {"--mac", kMac, "--state", "1"});
  auto Server = StartHttpMode(*Lan, kListenPort, {"-q", "-t", std::to_string(kTimeoutSeconds)});

  THttpReply Reply;
  int64_t AnsweredMs = 0;
  std::thread Request([&] {
    const auto Start = std::chrono::steady_clock::now();
    try {
      Reply = SendRaw(kListenPort, BuildRequest("GET", "/off/" + kMac), 20000);
    } catch (const std::runtime_error&) {
      // no answer: checked below
    }
    AnsweredMs = MillisecondsSince(Start);
  });
  const bool Killed = KillOnRequest(*Socket, kSubscribe, 5000);
  Request.join();
  ASSERT_TRUE(Killed);
  EXPECT_EQ(Reply.Status, 200);
  EXPECT_EQ(Reply.Body, "{\"result\": false}");
  EXPECT_LT(AnsweredMs, MaxRunMs());

  // A socket that comes back is switched by the next request.
  auto Back = Lan->StartSocket(1, {"--mac", kMac, "--state", "1"});
  EXPECT_EQ(HttpRequest(kListenPort, "GET", "/off/" + kMac).Body, "{\"result\": true}");

  EndHttpModeCleanly(*Server);
}

// A result line that cannot be written (the reader has gone, as with
// "| head -2") still ends the run as its result does: the run does not go on
// repeating its request until the time-out.
TEST_F(FaultTest, AResultLineThatCannotBeWrittenStillEndsTheRun) {
  auto Socket = Lan->StartSocket(1, {"--mac", kMac, "--state", "0"});
  const TRunResult Result =
      Lan->RunInController({"/bin/sh", "-c", "\"$0\" -o " + kMac + " -t 5 | head -2", VoloCtlPath()}, 20000);
  EXPECT_EQ(Result.Stdout, "Discovering...\nFound WiFi Socket: 192.0.2.11\n");
  int Controls = 0;
  for (const TLoggedDatagram& Datagram : Socket->Received()) Controls += Datagram.Hex.substr(8, 4) == kControl;
  // The run loop may repeat it once while the confirmation is on its way.
  EXPECT_LE(Controls, 2) << "the request was repeated after its confirmation";
  EXPECT_LT(Result.ElapsedMs, ScaledTimeMs(4000)) << "the run went on to its time-out";
}

// With few file descriptors the session's sender cannot open its socket:
// the run reports that error at once instead of "not found!" after its
// time-out, whichever descriptor it runs out at. (Where the limit leaves
// enough, the run does its work.)
struct DescriptorCase {
  int Limit;
  std::vector<std::string> Args;
};

void PrintTo(const DescriptorCase& Case, std::ostream* Out) { *Out << Case.Limit << " " << Case.Args[0]; }

class FewDescriptors : public FaultTest, public testing::WithParamInterface<DescriptorCase> {};

TEST_P(FewDescriptors, AnErrorInTheSessionIsReportedAsThatError) {
  // A sanitizer's runtime needs descriptors of its own (it checks memory
  // through a pipe), and reports false faults without them.
  if (IsSanitizedRun()) GTEST_SKIP() << "the sanitizer's runtime runs short of descriptors before the program does";
  auto Socket = Lan->StartSocket(1, {"--mac", kMac, "--state", "0"});
  std::vector<std::string> Argv = {"/usr/bin/prlimit", "--nofile=" + std::to_string(GetParam().Limit), VoloCtlPath(),
                                   "-q", "-t", "5"};
  Argv.insert(Argv.end(), GetParam().Args.begin(), GetParam().Args.end());
  const TRunResult Result = Lan->RunInController(Argv, 20000);
  const bool Switch = GetParam().Args[0] == "-o";
  if (Result.Stdout != (Switch ? "" : "Scanned WiFi Socket: 192.0.2.11, " + kMac + ", off\n")) {
    EXPECT_THAT(Result.Stdout, testing::MatchesRegex("[A-Za-z_]+: [^\n]*Too many open files[^\n]*\n"));
  } else if (Switch) {
    const std::vector<TLoggedDatagram> Received = Socket->Received();
    ASSERT_FALSE(Received.empty()) << "nothing printed, yet nothing sent";
    EXPECT_EQ(Received.back().Hex.substr(8, 4), kControl) << "nothing printed, yet nothing switched";
  }
  EXPECT_LT(Result.ElapsedMs, ScaledTimeMs(3000)) << "the run waited for its time-out";
}

std::vector<DescriptorCase> DescriptorCases() {
  std::vector<DescriptorCase> Cases;
  for (int Limit = 6; Limit <= 14; ++Limit) {
    Cases.push_back({Limit, {"-s"}});
    Cases.push_back({Limit, {"-o", kMac}});
  }
  return Cases;
}

INSTANTIATE_TEST_SUITE_P(Table, FewDescriptors, testing::ValuesIn(DescriptorCases()),
                         [](const testing::TestParamInfo<DescriptorCase>& Info) {
                           return (Info.param.Args[0] == "-s" ? "Scan" : "Switch") + std::to_string(Info.param.Limit);
                         });

}  // namespace
