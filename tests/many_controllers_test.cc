// Several sockets, several controllers and stray replies on one simulated LAN:
// VoloCtl runs started together, the HTTP mode beside a command-line run,
// devices that answer what they were not asked, and the turn that the
// controllers of one namespace take at the sockets' port.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/port_turn.h"
#include "platform/unix_names.h"
#include "tests/support/blocked_output.h"
#include "tests/support/http_client.h"
#include "tests/support/http_mode.h"
#include "tests/support/load_test.h"
#include "tests/support/preloaded.h"
#include "tests/support/sim_lan.h"

namespace {

constexpr int kSockets = 3;
constexpr int32_t kListenPort = 8080;
const std::string kAbsentMac = "11-22-33-44-55-66";

// The MAC of socket 1, 2 or 3.
std::string MacOf(int Socket) {
  static const char* const kLast[] = {"28", "29", "2A"};
  return std::string("7A-76-19-0B-94-") + kLast[Socket - 1];
}

std::string SwitchedLines(const std::string& Ip, bool On) {
  return "Discovering...\nFound WiFi Socket: " + Ip + "\nTurned " + (On ? "On" : "Off") + "\n";
}

// How long a whole run may take: its turn, its discovery, the pause and the
// confirmation, with room for a slow (sanitized) build.
int RunLimitMs() { return static_cast<int>(ScaledTimeMs(30000)); }

// Waits up to LimitMs until Run has asked for the turn at the sockets' port,
// that is until it holds the turn or waits in line for it: the names of both
// end in its process id. False when it was not seen asking.
bool WaitUntilAsked(const TProcess& Run, int LimitMs) {
  const std::string Ending = "." + std::to_string(Run.Pid());
  const auto Until = std::chrono::steady_clock::now() + std::chrono::milliseconds(LimitMs);
  do {
    std::ifstream Names("/proc/" + std::to_string(Run.Pid()) + "/net/unix");
    for (std::string Line; std::getline(Names, Line);) {
      if (Line.find(" @voloctl-udp-10000.") != std::string::npos && Line.ends_with(Ending)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < Until);
  return false;
}

class ManyControllersTest : public testing::Test {
 protected:
  void SetUp() override { Lan = std::make_unique<TSimLan>(kSockets); }
  void TearDown() override { Lan.reset(); }

  std::unique_ptr<TProcess> Spawn(std::vector<std::string> Args) {
    Args.insert(Args.begin(), VoloCtlPath());
    return Lan->SpawnInController(Args);
  }

  TRunResult Run(std::vector<std::string> Args) { return Spawn(std::move(Args))->Wait(RunLimitMs()); }

  // A run that holds the turn at the port for about Seconds + 1 seconds: it
  // looks for a socket that is not there. Returns once it holds the turn.
  std::unique_ptr<TProcess> HoldTheTurn(int Seconds) {
    auto Holder = Spawn({"-o", kAbsentMac, "-t", std::to_string(Seconds)});
    EXPECT_TRUE(Holder->WaitForStdout("Discovering...", RunLimitMs())) << "the holder never started";
    return Holder;
  }

  // Runs a command-line switch of socket RunSocket while Clients hub clients
  // keep the HTTP mode (serving on kListenPort) busy with the requests that
  // Path names, from a second before the run until it ends, in a few rounds:
  // the run is served each time.
  void ExpectARunServedBesideABusyHub(int Clients, const std::function<std::string(int Client, int I)>& Path,
                                      int RunSocket) {
    const int Rounds = IsSanitizedRun() ? 1 : 3;
    for (int Round = 0; Round < Rounds; ++Round) {
      std::atomic<bool> Stop{false};
      std::vector<std::thread> Hub;
      for (int Client = 0; Client < Clients; ++Client) {
        Hub.emplace_back([&Stop, &Path, Client] {
          for (int I = 0; !Stop; ++I) {
            try {
              SendRaw(kListenPort, BuildRequest("GET", Path(Client, I)), 20000);
            } catch (const std::runtime_error&) {
              // the next request
            }
          }
        });
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      const TRunResult Result = Run({"-o", MacOf(RunSocket), "-t", "5"});
      Stop = true;
      for (std::thread& Client : Hub) Client.join();
      EXPECT_EQ(Result.Stdout, SwitchedLines(Lan->SocketIp(RunSocket), true)) << "round " << Round;
    }
  }

  std::unique_ptr<TSimLan> Lan;
};

// A scene that switches three sockets at once, round after round: every run
// reports its own socket and that socket's confirmation. The sockets answer
// after 200 ms, as sockets on a busy radio do, so that every run has bound
// the port before the first reply comes.
TEST_F(ManyControllersTest, RunsStartedTogetherEachSwitchTheirOwnSocket) {
  std::vector<std::unique_ptr<TSimSocket>> Sockets;
  for (int I = 1; I <= kSockets; ++I) {
    Sockets.push_back(Lan->StartSocket(I, {"--mac", MacOf(I), "--state", "0", "--delay-ms", "200"}));
  }
  const int Rounds = IsSanitizedRun() ? 2 : 3;
  std::string Expected;
  for (int Round = 0; Round < Rounds; ++Round) {
    const bool On = Round % 2 == 0;
    Expected += On ? "1" : "0";
    std::vector<std::unique_ptr<TProcess>> Runs;
    for (int I = 1; I <= kSockets; ++I) Runs.push_back(Spawn({On ? "-o" : "-f", MacOf(I)}));
    for (int I = 1; I <= kSockets; ++I) {
      const TRunResult Result = Runs[I - 1]->Wait(RunLimitMs());
      EXPECT_EQ(Result.Stdout, SwitchedLines(Lan->SocketIp(I), On)) << "round " << Round << ", socket " << I;
      EXPECT_EQ(Result.Stderr, "");
    }
  }
  // Each socket was switched once per round, as asked, and by no one else.
  for (int I = 1; I <= kSockets; ++I) EXPECT_EQ(ControlStates(*Sockets[I - 1]), Expected) << "socket " << I;
}

// The HTTP mode switches one socket while a command-line run switches
// another: each gets its own confirmation.
TEST_F(ManyControllersTest, ACommandLineSwitchBesideTheHttpModeSwitchingAnotherSocket) {
  auto First = Lan->StartSocket(1, {"--mac", MacOf(1), "--state", "0"});
  auto Second = Lan->StartSocket(2, {"--mac", MacOf(2), "--state", "0"});
  Lan->EnterController();
  auto Server = StartHttpMode(*Lan, kListenPort, {});
  for (const bool On : {true, false}) {
    THttpReply Reply;
    std::thread Request([&] {
      try {
        Reply = SendRaw(kListenPort, BuildRequest("GET", std::string(On ? "/on/" : "/off/") + MacOf(1)),
                        static_cast<uint32_t>(RunLimitMs()));
      } catch (const std::runtime_error&) {
        // no answer: checked below
      }
    });
    const TRunResult Result = Run({On ? "-o" : "-f", MacOf(2)});
    Request.join();
    EXPECT_EQ(Result.Stdout, SwitchedLines(Lan->SocketIp(2), On));
    EXPECT_EQ(Reply.Status, 200);
    EXPECT_EQ(Reply.Body, "{\"result\": true}");
  }
  EXPECT_EQ(ControlStates(*First), "10");
  EXPECT_EQ(ControlStates(*Second), "10");
  const std::string Console = Server->Stdout();
  EXPECT_THAT(Console, testing::HasSubstr("Found WiFi Socket: " + Lan->SocketIp(1)));
  EXPECT_THAT(Console, testing::Not(testing::HasSubstr(Lan->SocketIp(2))));
  EndHttpModeCleanly(*Server);
}

// A device that answers every discovery with its own MAC, a little after the
// socket itself: the switch stays with the socket that was asked for.
TEST_F(ManyControllersTest, ADeviceThatAnswersEveryDiscoveryDoesNotRedirectASwitch) {
  auto Socket = Lan->StartSocket(1, {"--mac", MacOf(1), "--state", "0"});
  auto Impostor = Lan->StartSocket(2, {"--mac", MacOf(2), "--answer-any-discover", "--delay-ms", "100"});
  const TRunResult Result = Run({"-o", MacOf(1)});
  EXPECT_EQ(Result.Stdout, SwitchedLines(Lan->SocketIp(1), true));
  EXPECT_EQ(ControlStates(*Socket), "1");
  std::vector<std::string> Commands;
  for (const TLoggedDatagram& Datagram : Impostor->Received()) Commands.push_back(Datagram.Hex.substr(8, 4));
  EXPECT_THAT(Commands, testing::Each(std::string("7167"))) << "the impostor was sent more than the discovery";
}

// A device that sends a scan reply after every discovery, as a slow socket
// still answering an earlier scan does: an HTTP switch is answered by the
// switched socket's confirmation, not by that scan reply.
TEST_F(ManyControllersTest, AScanReplyDuringAnHttpSwitchDoesNotAnswerIt) {
  auto Socket = Lan->StartSocket(1, {"--mac", MacOf(1), "--state", "1"});
  Lan->EnterController();
  auto Server = StartHttpMode(*Lan, kListenPort, {"-q"});
  auto Stray = Lan->StartSocket(2, {"--mac", MacOf(2), "--scan-reply-on-discover"});
  const THttpReply Reply = SendRaw(kListenPort, BuildRequest("GET", "/off/" + MacOf(1)), RunLimitMs());
  EXPECT_EQ(Reply.Status, 200);
  EXPECT_EQ(Reply.Body, "{\"result\": true}");
  EXPECT_EQ(ControlStates(*Socket), "0");
  // A switch for a MAC whose first item is 00 is still a scan.
  const THttpReply Scan = SendRaw(kListenPort, BuildRequest("GET", "/on/00-76-19-0B-94-28"), RunLimitMs());
  EXPECT_THAT(Scan.Body, testing::StartsWith("{\"result\": true, \"ip\": "));
  EndHttpModeCleanly(*Server);
}

// A run that waits for its turn gets it as soon as the holder ends, also when
// the holder is killed; a run on another port does not wait at all.
TEST_F(ManyControllersTest, TheTurnGoesWithAKilledHolderAndIsPerPort) {
  auto Socket = Lan->StartSocket(1, {"--mac", MacOf(1), "--state", "0"});
  auto Other = Lan->StartSocket(2, {"--mac", MacOf(2), "--state", "0", "--port", "10001"});
  auto Holder = HoldTheTurn(30);

  EXPECT_EQ(Run({"-o", MacOf(2), "-p", "10001", "-t", "1"}).Stdout, SwitchedLines(Lan->SocketIp(2), true));
  EXPECT_FALSE(Holder->HasEnded());

  auto Waiting = Spawn({"-o", MacOf(1), "-t", "10"});
  ASSERT_TRUE(WaitUntilAsked(*Waiting, RunLimitMs())) << "the run never asked";
  Holder->Signal(SIGKILL);
  Holder->Wait(RunLimitMs());
  EXPECT_EQ(Waiting->Wait(RunLimitMs()).Stdout, SwitchedLines(Lan->SocketIp(1), true));
}

// A stop request reaches a run that waits for its turn: it ends within
// moments, not after its time-out, and leaves the holder alone.
TEST_F(ManyControllersTest, ARunWaitingForItsTurnEndsOnSigterm) {
  auto Holder = HoldTheTurn(30);
  auto Waiting = Spawn({"-o", MacOf(1), "-t", "30"});
  ASSERT_TRUE(WaitUntilAsked(*Waiting, RunLimitMs())) << "the run never asked";
  Waiting->Signal(SIGTERM);
  const TRunResult Ended = Waiting->Wait(RunLimitMs());
  EXPECT_EQ(Ended.Stdout, "EPortBusy: UDP port 10000 is held by process " + std::to_string(Holder->Pid()) +
                              " (VoloCtl): the run ended before its turn\n");
  EXPECT_LT(Ended.ElapsedMs, 6500) << "it waited out its time-out";
  EXPECT_FALSE(Holder->HasEnded());
}

// Whoever holds the turn's name is named, VoloCtl or not: here the test
// itself. Such a holder publishes no deadline, so a run waits for it as long
// as its own time-out; a run in the HTTP mode is answered with a server error
// and the service goes on, its start-up scan included.
TEST_F(ManyControllersTest, AnotherProgramHoldingTheTurnIsNamedAndTheServiceGoesOn) {
  auto Socket = Lan->StartSocket(1, {"--mac", MacOf(1), "--state", "1"});
  Lan->EnterController();
  std::string Program;
  std::getline(std::ifstream("/proc/self/comm"), Program);
  const std::string Busy = "UDP port 10000 is held by process " + std::to_string(getpid()) + " (" + Program + ")";
  int Name = BindAbstractName(TPortTurn::NameOf(10000), SOCK_DGRAM);
  ASSERT_GE(Name, 0);

  const TRunResult Refused = Run({"-o", MacOf(1), "-t", "1"});
  EXPECT_EQ(Refused.Stdout, "EPortBusy: " + Busy + ": no turn within 1 s\n");
  EXPECT_GE(Refused.ElapsedMs, 1000) << "it did not wait for its turn";

  auto Server = Spawn({"-l", std::to_string(kListenPort), "-t", "2"});
  ASSERT_TRUE(Server->WaitForStdout("EPortBusy: " + Busy + ": no turn within 2 s\n", RunLimitMs()))
      << "the start-up scan: " << Server->Stdout();
  ASSERT_TRUE(WaitForHttpMode(kListenPort));
  const THttpReply Scan = SendRaw(kListenPort, BuildRequest("GET", "/scan"), RunLimitMs());
  EXPECT_EQ(Scan.Status, 500);
  EXPECT_EQ(Scan.Body, Busy + ": no turn within 2 s");
  EXPECT_EQ(ControlStates(*Socket), "") << "nothing was switched while the port was busy";

  close(Name);
  EXPECT_EQ(SendRaw(kListenPort, BuildRequest("GET", "/off/" + MacOf(1)), RunLimitMs()).Body, "{\"result\": true}");
  EXPECT_EQ(ControlStates(*Socket), "0");
  EXPECT_FALSE(Server->HasEnded()) << Server->Stdout();
  EndHttpModeCleanly(*Server);
}

// A holder that lets go of the port slowly (each of its turn's names takes a
// moment to close, as when its thread loses the processor between two
// closes) hands it on to a run that has waited past its own time-out for the
// holder's deadline: that run never sees the port held without a deadline,
// which it would give up on.
TEST_F(ManyControllersTest, ARunWaitingForADeadlineGetsTheTurnOfAHolderThatLeavesSlowly) {
  auto Socket = Lan->StartSocket(1, {"--mac", MacOf(1), "--state", "0"});
  auto Holder = Lan->SpawnInController(
      Preloaded(VOLO_SLOW_CLOSE_SHIM, {"VOLO_SLOW_CLOSE_OF=" + TPortTurn::NameOf(10000), "VOLO_SLOW_CLOSE_MS=300"},
                {VoloCtlPath(), "-o", kAbsentMac, "-t", "1"}));
  ASSERT_TRUE(Holder->WaitForStdout("Discovering...", RunLimitMs())) << "the holder never started";
  const TRunResult Next = Run({"-o", MacOf(1), "-t", "1"});
  EXPECT_EQ(Next.Stdout, SwitchedLines(Lan->SocketIp(1), true));
  EXPECT_EQ(ControlStates(*Socket), "1");
  EXPECT_EQ(Holder->Wait(RunLimitMs()).Stdout, "Discovering...\nnot found!\n");
}

// A holder whose console takes nothing (a pipe that nobody reads, a terminal
// paused with Ctrl-S) still leaves the port by its deadline: the next run gets
// its turn, and the holder's lines come once the console takes them again.
class BlockedConsoleHolder : public ManyControllersTest,
                             public testing::WithParamInterface<TBlockedOutput::TKind> {};

TEST_P(BlockedConsoleHolder, LeavesThePortByItsDeadline) {
  auto Socket = Lan->StartSocket(1, {"--mac", MacOf(1), "--state", "0"});
  TBlockedOutput Console(GetParam());
  auto Holder = Lan->SpawnInController(Console.RedirectedTo({VoloCtlPath(), "-o", kAbsentMac, "-t", "1"}));
  // Alone, a run that has asked holds the turn.
  ASSERT_TRUE(WaitUntilAsked(*Holder, RunLimitMs())) << "the holder never asked";
  const TRunResult Next = Run({"-o", MacOf(1), "-t", "1"});
  EXPECT_EQ(Next.Stdout, SwitchedLines(Lan->SocketIp(1), true));
  EXPECT_EQ(ControlStates(*Socket), "1");
  EXPECT_FALSE(Holder->HasEnded()) << "the holder's console was not blocked";
  Console.Release();
  Holder->Wait(RunLimitMs());
  EXPECT_EQ(Console.Written(), "Discovering...\nnot found!\n");
}

INSTANTIATE_TEST_SUITE_P(Table, BlockedConsoleHolder,
                         testing::Values(TBlockedOutput::TKind::kFullPipe, TBlockedOutput::TKind::kPausedTerminal),
                         [](const testing::TestParamInfo<TBlockedOutput::TKind>& Info) {
                           return testing::PrintToString(Info.param);
                         });

// Ctrl-Z (SIGTSTP) ends a run as SIGTERM does, whether it holds the turn or
// waits for it: no stopped run keeps the port from the others.
TEST_F(ManyControllersTest, CtrlZEndsARunThatHoldsOrWaitsForTheTurn) {
  auto Socket = Lan->StartSocket(1, {"--mac", MacOf(1), "--state", "0"});
  auto Holder = HoldTheTurn(30);
  auto Waiting = Spawn({"-o", MacOf(1), "-t", "30"});
  ASSERT_TRUE(WaitUntilAsked(*Waiting, RunLimitMs())) << "the run never asked";
  Waiting->Signal(SIGTSTP);
  EXPECT_EQ(Waiting->Wait(RunLimitMs()).Stdout, "EPortBusy: UDP port 10000 is held by process " +
                                                    std::to_string(Holder->Pid()) +
                                                    " (VoloCtl): the run ended before its turn\n");
  Holder->Signal(SIGTSTP);
  const TRunResult Ended = Holder->Wait(6500);
  EXPECT_FALSE(Ended.TimedOut) << "the holder stopped instead of ending";
  EXPECT_EQ(Run({"-o", MacOf(1), "-t", "1"}).Stdout, SwitchedLines(Lan->SocketIp(1), true));
}

// A holder stopped by SIGSTOP cannot be asked to leave: a run waits for it
// only its own time-out and says who keeps the port.
TEST_F(ManyControllersTest, AStoppedHolderIsNamedAndWaitedForOnlyTheRunsOwnTime) {
  auto Holder = HoldTheTurn(30);
  Holder->Signal(SIGSTOP);
  const TRunResult Refused = Run({"-o", MacOf(1), "-t", "1"});
  EXPECT_EQ(Refused.Stdout, "EPortBusy: UDP port 10000 is held by process " + std::to_string(Holder->Pid()) +
                                " (VoloCtl, stopped): no turn within 1 s\n");
  Holder->Signal(SIGCONT);
}

// A run stopped by SIGSTOP while its socket confirms, and continued after its
// time-out has passed, reports the confirmation that came meanwhile, not "no
// response!".
TEST_F(ManyControllersTest, AStopAndAContinueNeverContradictWhatWasSent) {
  auto Socket = Lan->StartSocket(1, {"--mac", MacOf(1), "--state", "0", "--confirm-delay-ms", "300"});
  for (const bool On : {true, false}) {
    const std::size_t Before = Socket->Received().size();
    auto Switch = Spawn({On ? "-o" : "-f", MacOf(1), "-t", "1"});
    // Stopped as soon as the socket has the control request, before its
    // confirmation comes back.
    for (int Waited = 0; Waited < RunLimitMs(); Waited += 5) {
      const std::vector<TLoggedDatagram> Received = Socket->Received();
      if (std::any_of(Received.begin() + static_cast<std::ptrdiff_t>(Before), Received.end(),
                      [](const TLoggedDatagram& Datagram) { return Datagram.Hex.substr(8, 4) == "6463"; })) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Switch->Signal(SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    Switch->Signal(SIGCONT);
    EXPECT_EQ(Switch->Wait(RunLimitMs()).Stdout, SwitchedLines(Lan->SocketIp(1), On)) << (On ? "on" : "off");
  }
}

// Four runs started together with a time-out that covers all of them, one for
// a socket that is not there: the turn goes on from run to run, and every
// socket that is there confirms.
TEST_F(ManyControllersTest, OneUnpluggedSocketDoesNotFailTheRunsForThePresentOnes) {
  std::vector<std::unique_ptr<TSimSocket>> Sockets;
  for (int I = 1; I <= kSockets; ++I) Sockets.push_back(Lan->StartSocket(I, {"--mac", MacOf(I), "--state", "0"}));
  std::vector<std::unique_ptr<TProcess>> Runs;
  Runs.push_back(Spawn({"-o", kAbsentMac, "-t", "8"}));
  ASSERT_TRUE(WaitUntilAsked(*Runs[0], RunLimitMs())) << "the run for the unplugged socket never asked";
  for (int I = 1; I <= kSockets; ++I) Runs.push_back(Spawn({"-o", MacOf(I), "-t", "8"}));
  EXPECT_EQ(Runs[0]->Wait(RunLimitMs()).Stdout, "Discovering...\nnot found!\n");
  for (int I = 1; I <= kSockets; ++I) {
    EXPECT_EQ(Runs[I]->Wait(RunLimitMs()).Stdout, SwitchedLines(Lan->SocketIp(I), true)) << "socket " << I;
  }
}

// Runs started one after another take their turns in that order. Each starts
// 150 ms after the one before it has asked: a busy machine may take longer
// than that to start a run, and then the order of the starts would not be
// the order of the asks.
TEST_F(ManyControllersTest, TurnsGoInTheOrderTheRunsAskedForThem) {
  std::vector<std::unique_ptr<TSimSocket>> Sockets;
  for (int I = 1; I <= kSockets; ++I) Sockets.push_back(Lan->StartSocket(I, {"--mac", MacOf(I), "--state", "0"}));
  constexpr int kRuns = 8;
  std::vector<std::unique_ptr<TProcess>> Runs;
  std::vector<int> StartedMs;  // when each run started, from the first
  const auto First = std::chrono::steady_clock::now();
  for (int I = 0; I < kRuns; ++I) {
    StartedMs.push_back(static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - First).count()));
    Runs.push_back(Spawn({"-q", "-o", MacOf(I % kSockets + 1), "-t", "30"}));
    EXPECT_TRUE(WaitUntilAsked(*Runs.back(), static_cast<int>(ScaledTimeMs(5000)))) << "run " << I << " never asked";
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  std::vector<std::pair<int, int>> Ends;  // when each run ended, and which it was
  for (int I = 0; I < kRuns; ++I) {
    const TRunResult Result = Runs[I]->Wait(static_cast<int>(ScaledTimeMs(60000)));
    EXPECT_EQ(Result.Stdout, "") << "run " << I;
    Ends.emplace_back(StartedMs[I] + Result.ElapsedMs, I);
  }
  std::sort(Ends.begin(), Ends.end());
  std::vector<int> Served;
  for (const auto& End : Ends) Served.push_back(End.second);
  EXPECT_THAT(Served, testing::ElementsAre(0, 1, 2, 3, 4, 5, 6, 7));
}

// A socket that confirms late and loses the first control request of each
// run: one run's late "on" confirmation is no answer to the next run's "off",
// which goes on asking until its own state is confirmed.
TEST_F(ManyControllersTest, ALateConfirmationOfOneRunIsNoAnswerToTheNext) {
  auto Socket = Lan->StartSocket(1, {"--mac", MacOf(1), "--state", "0", "--confirm-delay-ms", "1200",
                                     "--lose-first-control"});
  auto On = Spawn({"-o", MacOf(1), "-t", "8"});
  // The turns go in the order the runs ask, which under load need not be the
  // order of their starts.
  ASSERT_TRUE(WaitUntilAsked(*On, RunLimitMs())) << "the first run never asked";
  auto Off = Spawn({"-f", MacOf(1), "-t", "8"});
  EXPECT_EQ(On->Wait(RunLimitMs()).Stdout, SwitchedLines(Lan->SocketIp(1), true));
  EXPECT_EQ(Off->Wait(RunLimitMs()).Stdout, SwitchedLines(Lan->SocketIp(1), false));
  EXPECT_EQ(Run({"-q", "-s"}).Stdout, "Scanned WiFi Socket: " + Lan->SocketIp(1) + ", " + MacOf(1) + ", off\n");
}

// A command of the HTTP mode that waits for the port while a run of another
// process holds it is not carried out once its client has gone.
TEST_F(ManyControllersTest, ACommandWhoseClientLeftWhileItWaitedForThePortIsNotCarriedOut) {
  auto Socket = Lan->StartSocket(1, {"--mac", MacOf(1), "--state", "1"});
  Lan->EnterController();
  auto Server = StartHttpMode(*Lan, kListenPort, {"-q", "-t", "5"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the start-up scan is over
  auto Holder = HoldTheTurn(3);
  {
    THttpTestConnection Client(kListenPort);
    Client.Send(BuildRequest("GET", "/off/" + MacOf(1)));
    EXPECT_FALSE(Client.ReadReply(1000).Complete) << "answered while the port was held";
  }  // the client gives up, as curl -m 1 does
  Holder->Wait(RunLimitMs());
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(ControlStates(*Socket), "") << "the command was carried out for nobody";
  EXPECT_EQ(SendRaw(kListenPort, BuildRequest("GET", "/scan"), RunLimitMs()).Status, 200) << "the service went on";
  EndHttpModeCleanly(*Server);
}

// True while the turn at the sockets' port is held, seen from the names
// alone: a look that asks the holder nothing.
bool TurnHeld() {
  const auto Names = ReadBoundNames(TPortTurn::NameOf(10000));
  return Names && std::any_of(Names->begin(), Names->end(),
                              [](const TBoundName& Name) { return Name.Name == TPortTurn::NameOf(10000); });
}

// The HTTP mode keeps the port after a command for the next one, for a
// moment beyond its session's end (which comes within moments of the
// answer; a list of sockets ends before its answer); a command-line run that
// comes meanwhile still gets it and is served, and so is the next command.
TEST_F(ManyControllersTest, TheHttpModeKeepsThePortAfterACommandForTheNextButNotFromARun) {
  auto Socket = Lan->StartSocket(1, {"--mac", MacOf(1), "--state", "0"});
  Lan->EnterController();
  auto Server = StartHttpMode(*Lan, kListenPort, {"-q", "-t", "3"});
  for (const std::string Path : {"/scan", "/sockets"}) {
    ASSERT_EQ(SendRaw(kListenPort, BuildRequest("GET", Path), RunLimitMs()).Status, 200) << Path;
    const auto Answered = std::chrono::steady_clock::now();
    bool Held = true;
    while (Held && std::chrono::steady_clock::now() - Answered < std::chrono::milliseconds(300)) {
      Held = TurnHeld();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(Held) << "the port went with " << Path;
  }
  EXPECT_EQ(Run({"-o", MacOf(1), "-t", "5"}).Stdout, SwitchedLines(Lan->SocketIp(1), true));
  EXPECT_EQ(SendRaw(kListenPort, BuildRequest("GET", "/off/" + MacOf(1)), RunLimitMs()).Status, 200);
  EndHttpModeCleanly(*Server);
}

// A hub that keeps the HTTP mode busy, two requests always on their way, does
// not starve a command-line run: the run is served before the hub's requests
// that came after it.
TEST_F(ManyControllersTest, ABusyHubDoesNotStarveACommandLineRun) {
  auto First = Lan->StartSocket(1, {"--mac", MacOf(1), "--state", "0"});
  auto Second = Lan->StartSocket(2, {"--mac", MacOf(2), "--state", "0"});
  Lan->EnterController();
  auto Server = StartHttpMode(*Lan, kListenPort, {"-q", "-t", "3"});
  ExpectARunServedBesideABusyHub(
      2, [](int Client, int I) { return std::string((I + Client) % 2 ? "/on/" : "/off/") + MacOf(1); }, 2);
  EndHttpModeCleanly(*Server);
}

// A hub that keeps the HTTP mode switching two sockets side by side, so that
// its sessions overlap without a gap, does not keep the port from a
// command-line run: the HTTP mode lets go between its bursts, and the run is
// served before the hub's requests that came after it.
TEST_F(ManyControllersTest, AHubSwitchingSocketsSideBySideDoesNotStarveACommandLineRun) {
  std::vector<std::unique_ptr<TSimSocket>> Sockets;
  for (int I = 1; I <= kSockets; ++I) Sockets.push_back(Lan->StartSocket(I, {"--mac", MacOf(I), "--state", "0"}));
  Lan->EnterController();
  auto Server = StartHttpMode(*Lan, kListenPort, {"-q", "-t", "3"});
  ExpectARunServedBesideABusyHub(
      4, [](int Client, int I) { return std::string(I % 2 ? "/on/" : "/off/") + MacOf(Client % 2 + 1); }, 3);
  EndHttpModeCleanly(*Server);
}

}  // namespace
