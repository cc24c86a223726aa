// The HTTP mode's commands as a queue, on the simulated LAN: the order in
// which each socket is asked, the places that clients who leave give back,
// no thread per waiting request, clients that half-close, "Invalid
// MacAddress!" beside a running command, and a server at rest that never
// wakes. Requests go to 127.0.0.1 in the controller namespace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/http_mode.h"
#include "tests/support/load_test.h"
#include "tests/support/preloaded.h"
#include "tests/support/sim_lan.h"

namespace {

using namespace std::chrono_literals;

constexpr int32_t kListenPort = 8080;
const std::string kAbsentMac = "11-22-33-44-55-66";
const std::string kScan = "{\"result\": true, \"ip\": \"192.0.2.11\", \"mac\": \"7A-76-19-0B-94-28\", \"state\": \"on\"}";

// The MAC text of simulated socket Index (1 to 8).
std::string MacOf(int Index) {
  char Text[32];
  std::snprintf(Text, sizeof Text, "7A-76-19-0B-94-%02X", 0x27 + Index);
  return Text;
}

// The threads of process Pid.
int32_t ThreadsOf(pid_t Pid) {
  const auto Tasks = std::filesystem::directory_iterator("/proc/" + std::to_string(Pid) + "/task");
  return static_cast<int32_t>(std::distance(std::filesystem::begin(Tasks), std::filesystem::end(Tasks)));
}

// Context switches of all threads of process Pid so far: each wake-up of a
// sleeping thread is one.
int64_t SwitchesOf(pid_t Pid) {
  int64_t Switches = 0;
  for (const auto& Task : std::filesystem::directory_iterator("/proc/" + std::to_string(Pid) + "/task")) {
    std::ifstream Status(Task.path() / "status");
    for (std::string Line; std::getline(Status, Line);) {
      if (Line.find("ctxt_switches:") != std::string::npos) Switches += std::stoll(Line.substr(Line.find(':') + 1));
    }
  }
  return Switches;
}

class HttpCommandsTest : public TOneSocketLanTest {};

// A hub's scene: eight sockets switched by requests sent 100 ms apart, round
// after round, on and off: each socket is asked in the order of its rounds,
// while the sockets' switches run side by side.
TEST(HttpCommandOrder, EachSocketIsAskedInTheOrderItsRequestsCame) {
  constexpr int kSockets = 8;
  TSimLan Lan(kSockets);
  Lan.EnterController();
  std::vector<std::unique_ptr<TSimSocket>> Sockets;
  for (int I = 1; I <= kSockets; ++I) Sockets.push_back(Lan.StartSocket(I, {"--mac", MacOf(I), "--state", "0"}));
  auto Server = StartHttpMode(Lan, kListenPort, {"-t", "5"});
  std::string Expected;
  const int Rounds = IsSanitizedRun() ? 2 : 4;
  std::vector<std::unique_ptr<THttpTestConnection>> Requests;
  for (int Round = 0; Round < Rounds; ++Round) {
    for (int I = 1; I <= kSockets; ++I) {
      Requests.push_back(std::make_unique<THttpTestConnection>(kListenPort));
      Requests.back()->Send(BuildRequest("GET", (Round % 2 == 0 ? "/on/" : "/off/") + MacOf(I)));
      std::this_thread::sleep_for(100ms);
    }
    Expected += Round % 2 == 0 ? "1" : "0";
  }
  for (std::size_t I = 0; I < Requests.size(); ++I) {
    EXPECT_EQ(Requests[I]->ReadReply(static_cast<uint32_t>(ScaledTimeMs(30000))).Body, "{\"result\": true}")
        << "request " << I;
  }
  for (int I = 1; I <= kSockets; ++I) EXPECT_EQ(ControlStates(*Sockets[I - 1]), Expected) << "socket " << I;
  EndHttpModeCleanly(*Server);
}

// Twenty clients give up on their commands for a socket that is not there
// (they close their connections): their places are free at once, and the
// command in progress stops, so the next request for that socket starts at
// once and is answered after its own time-out, not after theirs; nothing is
// sent to the socket that is there.
TEST_F(HttpCommandsTest, ClientsThatLeaveGiveTheirPlacesBackAtOnce) {
  auto Server = StartHttpMode(*Lan, kListenPort, {"-q", "-t", "2"});
  for (int I = 0; I < 20; ++I) {
    THttpTestConnection Abandoned(kListenPort);
    Abandoned.Send(BuildRequest("GET", "/on/" + kAbsentMac));
  }
  std::this_thread::sleep_for(200ms);
  const auto Start = std::chrono::steady_clock::now();
  const THttpReply Next = SendRaw(kListenPort, BuildRequest("GET", "/off/" + kAbsentMac), 20000);
  EXPECT_EQ(Next.Status, 200);
  EXPECT_EQ(Next.Body, "{\"result\": false}");
  EXPECT_LT(MillisecondsSince(Start), ScaledTimeMs(5000)) << "it waited behind commands nobody wants";
  for (const TLoggedDatagram& Datagram : Socket->Received()) {
    EXPECT_NE(Datagram.Hex.substr(8, 4), "6463") << "a control request went out";
  }
  EndHttpModeCleanly(*Server);
}

// Sixteen command requests waiting behind a running command for their socket
// hold no thread; the next one for that socket is refused, while a scan is
// served.
TEST_F(HttpCommandsTest, WaitingCommandsHoldNoThread) {
  auto Server = StartHttpMode(*Lan, kListenPort, {"-q", "-t", "4"});
  THttpTestConnection Running(kListenPort);
  Running.Send(BuildRequest("GET", "/on/" + kAbsentMac));
  std::this_thread::sleep_for(500ms);  // its session runs
  const int32_t Before = ThreadsOf(Server->Pid());
  std::vector<std::unique_ptr<THttpTestConnection>> Waiting;
  for (int I = 0; I < 16; ++I) {
    Waiting.push_back(std::make_unique<THttpTestConnection>(kListenPort));
    Waiting.back()->Send(BuildRequest("GET", "/state/" + kAbsentMac));
  }
  std::this_thread::sleep_for(500ms);
  const int32_t With = ThreadsOf(Server->Pid());
  EXPECT_EQ(With, Before) << "threads for 16 waiting commands";
  Figure("threads of the HTTP mode with one command running and 16 waiting", std::to_string(With));
  EXPECT_EQ(SendRaw(kListenPort, BuildRequest("GET", "/off/" + kAbsentMac)).Status, 503);
  EXPECT_EQ(SendRaw(kListenPort, BuildRequest("GET", "/scan"), static_cast<uint32_t>(ScaledTimeMs(10000))).Body, kScan);
  Waiting.clear();  // they leave
  EndHttpModeCleanly(*Server);
}

// A client that ends its sending side after its request (nc -N) still reads:
// a command that can start at once is carried out and answered.
TEST_F(HttpCommandsTest, ALoneCommandFromAClientThatHalfClosesIsCarriedOut) {
  auto Server = StartHttpMode(*Lan, kListenPort, {"-q", "-t", "3"});
  const int Rounds = static_cast<int>(ScaledCount(10));
  for (int Round = 0; Round < Rounds; ++Round) {
    THttpTestConnection Client(kListenPort);
    Client.Send(BuildRequest("GET", "/scan"));
    Client.ShutdownSend();
    EXPECT_EQ(Client.ReadReply(10000).Body, kScan) << "round " << Round;
  }
  EndHttpModeCleanly(*Server);
}

// "Invalid MacAddress!" is answered at once and takes no place: with a
// command running, seventeen of them leave all sixteen places of its socket
// free.
TEST_F(HttpCommandsTest, InvalidMacTextsTakeNoPlaceInTheQueue) {
  auto Server = StartHttpMode(*Lan, kListenPort, {"-q", "-t", "4"});
  THttpTestConnection Running(kListenPort);
  Running.Send(BuildRequest("GET", "/on/" + kAbsentMac));
  std::this_thread::sleep_for(300ms);
  for (int I = 0; I < 17; ++I) EXPECT_EQ(SendRaw(kListenPort, BuildRequest("GET", "/on/nomac")).Body, "Invalid MacAddress!");
  std::vector<std::unique_ptr<THttpTestConnection>> Waiting;
  for (int I = 0; I < 16; ++I) {
    Waiting.push_back(std::make_unique<THttpTestConnection>(kListenPort));
    Waiting.back()->Send(BuildRequest("GET", "/on/" + kAbsentMac));
  }
  for (const auto& Connection : Waiting) EXPECT_FALSE(Connection->ReadReply(100).Complete) << "refused";
  EXPECT_EQ(SendRaw(kListenPort, BuildRequest("GET", "/on/" + kAbsentMac)).Status, 503);
  Waiting.clear();  // they leave
  EndHttpModeCleanly(*Server);
}

// The start-up scan is the first command, even when the process loses the
// processor as soon as its server takes requests: a command that comes then
// waits for the scan, and the scan takes none of the sixteen places of the
// commands that wait behind it.
TEST_F(HttpCommandsTest, TheStartUpScanGoesFirstEvenWhenTheStartIsSlow) {
  constexpr int kStallMs = 1000;
  const std::vector<std::string> Argv = {VoloCtlPath(), "-l", std::to_string(kListenPort), "-q", "-t", "4"};
  auto Server = Lan->SpawnInController(Preloaded(
      VOLO_SLOW_THREAD_SHIM, {"VOLO_SLOW_THREAD_OF=7TThread5Start", "VOLO_SLOW_THREAD_MS=" + std::to_string(kStallMs)},
      Argv));
  ASSERT_TRUE(WaitForHttpMode(kListenPort)) << Server->Stdout();
  THttpTestConnection Running(kListenPort);
  Running.Send(BuildRequest("GET", "/on/" + kAbsentMac));
  const std::vector<TLoggedDatagram> Received = Socket->WaitForReceived(1, static_cast<int>(ScaledTimeMs(10000)));
  ASSERT_FALSE(Received.empty()) << "no request reached the socket";
  EXPECT_EQ(Received.front().Hex.substr(8, 4), "7161") << "the first request was not the start-up scan's";
  std::this_thread::sleep_for(std::chrono::milliseconds(kStallMs + 200));  // the start has gone on
  std::vector<std::unique_ptr<THttpTestConnection>> Waiting;
  for (int I = 0; I < 16; ++I) {
    Waiting.push_back(std::make_unique<THttpTestConnection>(kListenPort));
    Waiting.back()->Send(BuildRequest("GET", "/scan"));
  }
  for (const auto& Connection : Waiting) {
    EXPECT_EQ(Connection->ReadReply(static_cast<uint32_t>(ScaledTimeMs(60000))).Body, kScan);
  }
  EndHttpModeCleanly(*Server);
}

// At rest, after its start-up scan, the HTTP mode sleeps: none of its
// threads wakes by itself.
TEST_F(HttpCommandsTest, AtRestNoThreadWakes) {
  if (IsSanitizedRun()) GTEST_SKIP() << "a sanitizer's runtime has threads of its own that wake";
  auto Server = StartHttpMode(*Lan, kListenPort, {"-q", "-t", "1"});
  std::this_thread::sleep_for(3s);  // the start-up scan and its session's time-out are over
  const int64_t Before = SwitchesOf(Server->Pid());
  std::this_thread::sleep_for(3s);
  const int64_t Wakes = SwitchesOf(Server->Pid()) - Before;
  EXPECT_EQ(Wakes, 0) << "wake-ups in 3 s at rest";
  Figure("wake-ups of the HTTP mode at rest in 3 s", std::to_string(Wakes));
  EndHttpModeCleanly(*Server);
}

}  // namespace
