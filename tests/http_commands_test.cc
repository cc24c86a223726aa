// The HTTP mode's commands as a queue, on the simulated LAN: the order in
// which each socket is asked, the places that clients who leave give back,
// no thread per waiting request, clients that half-close (answered when they
// read, closed when they have gone, and never a spinning thread), "Invalid
// MacAddress!" beside a running command, and a server at rest that never
// wakes. Requests go to 127.0.0.1 in the controller namespace.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/support/build_tree.h"
#include "tests/support/http_client.h"
#include "tests/support/http_mode.h"
#include "tests/support/load_test.h"
#include "tests/support/preloaded.h"
#include "tests/support/sim_lan.h"
#include "tests/support/test_names.h"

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

// The task ids of the threads of process Pid.
std::set<std::string> ThreadIdsOf(pid_t Pid) {
  std::set<std::string> Ids;
  std::error_code Gone;  // the process may end meanwhile
  for (const auto& Task : std::filesystem::directory_iterator("/proc/" + std::to_string(Pid) + "/task", Gone)) {
    Ids.insert(Task.path().filename().string());
  }
  return Ids;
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

// CPU seconds that process Pid has used so far, all its threads, user and
// system time.
double CpuSecondsOf(pid_t Pid) {
  std::ifstream Stat("/proc/" + std::to_string(Pid) + "/stat");
  const std::string Text((std::istreambuf_iterator<char>(Stat)), std::istreambuf_iterator<char>());
  // The fields after the command's name in parentheses, from the third on.
  std::istringstream Fields(Text.substr(Text.rfind(')') + 2));
  std::string Field;
  double Ticks = 0;
  for (int Number = 3; Number <= 15 && Fields >> Field; ++Number) {
    if (Number >= 14) Ticks += std::stod(Field);  // utime, stime
  }
  return Ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Descriptors that process Pid has open.
int32_t DescriptorsOf(pid_t Pid) {
  const auto Entries = std::filesystem::directory_iterator("/proc/" + std::to_string(Pid) + "/fd");
  return static_cast<int32_t>(std::distance(std::filesystem::begin(Entries), std::filesystem::end(Entries)));
}

// The descriptors of process Pid once their number has held for two seconds
// (the sessions of answered commands end a moment after their answers, and
// the HTTP mode keeps the port bound for a second after the last).
int32_t SettledDescriptorsOf(pid_t Pid) {
  int32_t Count = DescriptorsOf(Pid);
  for (int Steady = 0, Step = 0; Steady < 20 && Step < 150; ++Step) {
    std::this_thread::sleep_for(100ms);
    const int32_t Now = DescriptorsOf(Pid);
    Steady = Now == Count ? Steady + 1 : 0;
    Count = Now;
  }
  return Count;
}

// True once Socket has received a request with the command Code ("7167" a
// discovery) within Milliseconds.
bool WaitForRequestOf(const TSimSocket& Socket, const std::string& Code, int64_t Milliseconds) {
  const auto Start = std::chrono::steady_clock::now();
  for (;;) {
    for (const TLoggedDatagram& Datagram : Socket.Received()) {
      if (Datagram.Hex.substr(8, 4) == Code) return true;
    }
    if (MillisecondsSince(Start) > Milliseconds) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// True once the text of the file Path begins with Text, within Milliseconds.
bool WaitForFileToBegin(const std::string& Path, const std::string& Text, int64_t Milliseconds) {
  const auto Start = std::chrono::steady_clock::now();
  for (;;) {
    std::ifstream File(Path);
    const std::string Now((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>());
    if (Now.starts_with(Text)) return true;
    if (MillisecondsSince(Start) > Milliseconds) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// CPU seconds a busy machine may give a process at rest in 10 s; a
// sanitizer's runtime has threads of its own that wake.
double RestingCpuLimit() { return IsSanitizedRun() ? 0.5 : 0.1; }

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

// The discover requests that Socket has received.
std::size_t DiscoveriesOf(const TSimSocket& Socket) {
  std::size_t Count = 0;
  for (const TLoggedDatagram& Datagram : Socket.Received()) Count += Datagram.Hex.substr(8, 4) == "7167" ? 1 : 0;
  return Count;
}

// True once Socket has received no discover request for 2.5 s, two and a half
// of a session's repeat periods, within Milliseconds.
bool DiscoveriesStopWithin(const TSimSocket& Socket, int64_t Milliseconds) {
  const auto Start = std::chrono::steady_clock::now();
  std::size_t Last = DiscoveriesOf(Socket);
  auto Since = Start;
  while (MillisecondsSince(Start) < Milliseconds) {
    std::this_thread::sleep_for(50ms);
    const std::size_t Now = DiscoveriesOf(Socket);
    if (Now != Last) {
      Last = Now;
      Since = std::chrono::steady_clock::now();
    }
    if (MillisecondsSince(Since) >= 2500) return true;
  }
  return false;
}

// A client that leaves while its command runs ends the command at once, not
// at its time-out: its session, which repeats the discovery every second,
// sends nothing more.
TEST_F(HttpCommandsTest, AClientThatLeavesEndsItsRunningCommandAtOnce) {
  auto Server = StartHttpMode(*Lan, kListenPort, {"-q", "-t", "30"});
  {
    THttpTestConnection Leaving(kListenPort);
    Leaving.Send(BuildRequest("GET", "/on/" + kAbsentMac));
    ASSERT_TRUE(WaitForRequestOf(*Socket, "7167", ScaledTimeMs(10000))) << "its session does not run";
  }
  EXPECT_TRUE(DiscoveriesStopWithin(*Socket, ScaledTimeMs(6000))) << "the command went on after its client had left";
  EndHttpModeCleanly(*Server);
}

// Sixteen command requests waiting behind a running command for their socket
// hold no thread; the next one for that socket is refused, while a scan is
// served.
TEST_F(HttpCommandsTest, WaitingCommandsHoldNoThread) {
  auto Server = StartHttpMode(*Lan, kListenPort, {"-q", "-t", "4"});
  THttpTestConnection Running(kListenPort);
  Running.Send(BuildRequest("GET", "/on/" + kAbsentMac));
  ASSERT_TRUE(WaitForRequestOf(*Socket, "7167", ScaledTimeMs(10000))) << "its session does not run";
  const int32_t Before = ThreadsOf(Server->Pid());
  std::vector<std::unique_ptr<THttpTestConnection>> Waiting;
  for (int I = 0; I < 16; ++I) {
    Waiting.push_back(std::make_unique<THttpTestConnection>(kListenPort));
    Waiting.back()->Send(BuildRequest("GET", "/state/" + kAbsentMac));
  }
  ASSERT_TRUE(WaitForRequestsRead(kListenPort, 17, ScaledTimeMs(5000))) << "the server has not read the requests";
  const int32_t With = ThreadsOf(Server->Pid());
  EXPECT_EQ(With, Before) << "threads for 16 waiting commands";
  Figure("threads of the HTTP mode with one command running and 16 waiting", std::to_string(With));
  EXPECT_EQ(SendRaw(kListenPort, BuildRequest("GET", "/off/" + kAbsentMac)).Status, 503);
  EXPECT_EQ(SendRaw(kListenPort, BuildRequest("GET", "/scan"), static_cast<uint32_t>(ScaledTimeMs(10000))).Body, kScan);
  Waiting.clear();  // they leave
  EndHttpModeCleanly(*Server);
}

// Commands one after another make no thread each: the threads that carry
// them out (and run their sessions) and the receiver's are made once and
// kept, so that only commands that overlap more than ever before need new
// ones (the tail of an answered command overlaps the next one; on a busy
// machine the tails of a few may).
TEST_F(HttpCommandsTest, CommandsOneAfterAnotherReuseTheirThreads) {
  constexpr int kCommands = 20;
  // Half a thread per command: threads made anew for each command come to
  // one per command.
  constexpr std::size_t kMostNew = kCommands / 2;
  auto Server = StartHttpMode(*Lan, kListenPort, {"-q", "-t", "3"});
  EXPECT_EQ(SendRaw(kListenPort, BuildRequest("GET", "/scan"), 10000).Body, kScan);  // after the start-up scan
  const std::set<std::string> Before = ThreadIdsOf(Server->Pid());
  std::set<std::string> Seen;
  std::atomic<bool> Done{false};
  std::thread Watcher([&] {
    while (!Done.load()) {
      const std::set<std::string> Now = ThreadIdsOf(Server->Pid());
      Seen.insert(Now.begin(), Now.end());
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int I = 0; I < kCommands; ++I) {
    const std::string Path = I % 2 == 0 ? "/scan" : "/state/7A-76-19-0B-94-28";
    EXPECT_EQ(SendRaw(kListenPort, BuildRequest("GET", Path), 10000).Status, 200) << Path;
  }
  Done.store(true);
  Watcher.join();
  std::size_t New = 0;
  for (const std::string& Id : Seen) New += Before.count(Id) == 0 ? 1 : 0;
  EXPECT_LE(New, kMostNew) << "threads made during " << kCommands << " commands one after another";
  Figure("threads made by the HTTP mode during 20 commands one after another", std::to_string(New));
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

// Ten HTTP/1.0 clients end their sending side after their requests, and
// every second one then closes its socket: each that reads gets its answer,
// the connections of the others close, and afterwards the server is at rest
// again, with the descriptors it had and no thread that spins.
TEST_F(HttpCommandsTest, HalfClosedHttp10RequestsAreAnsweredOrClosedAndLeaveNothingBehind) {
  auto Server = StartHttpMode(*Lan, kListenPort, {"-q", "-t", "1"});
  EXPECT_EQ(SendRaw(kListenPort, BuildRequest("GET", "/scan"), 10000).Body, kScan);  // after the start-up scan
  const int32_t AtRest = SettledDescriptorsOf(Server->Pid());
  std::vector<std::unique_ptr<THttpTestConnection>> Readers;
  for (int I = 0; I < 10; ++I) {
    auto Client = std::make_unique<THttpTestConnection>(kListenPort);
    Client->Send("GET /scan HTTP/1.0\r\n\r\n");
    Client->ShutdownSend();
    if (I % 2 == 0) Readers.push_back(std::move(Client));
  }
  for (std::size_t I = 0; I < Readers.size(); ++I) {
    const THttpReply Reply = Readers[I]->ReadReply(static_cast<uint32_t>(ScaledTimeMs(30000)));
    EXPECT_EQ(Reply.StatusLine, "HTTP/1.1 200 OK") << "reader " << I;
    EXPECT_EQ(Reply.Body, kScan) << "reader " << I;
  }
  Readers.clear();
  const double CpuBefore = CpuSecondsOf(Server->Pid());
  std::this_thread::sleep_for(10s);
  const double Cpu = CpuSecondsOf(Server->Pid()) - CpuBefore;
  EXPECT_LT(Cpu, RestingCpuLimit()) << "CPU seconds in 10 s at rest";
  Figure("CPU seconds of the HTTP mode in 10 s at rest after ten half-closed HTTP/1.0 requests", std::to_string(Cpu));
  EXPECT_EQ(DescriptorsOf(Server->Pid()), AtRest) << "descriptors at rest before the requests: " << AtRest;
  EndHttpModeCleanly(*Server);
}

// A client that ends its sending side while its command runs for seconds
// gets the command's answer, and nothing before it that it did not ask for
// ("100 Continue"); meanwhile the server's threads wait instead of reading
// the end again and again.
class HalfCloseDuringACommand : public TOneSocketLanTest, public testing::WithParamInterface<std::string> {};

TEST_P(HalfCloseDuringACommand, IsAnsweredWithoutSpinning) {
  auto Server = StartHttpMode(*Lan, kListenPort, {"-q", "-t", "5"});
  EXPECT_EQ(SendRaw(kListenPort, BuildRequest("GET", "/scan"), 20000).Body, kScan);  // after the start-up scan
  const double CpuBefore = CpuSecondsOf(Server->Pid());
  THttpTestConnection Client(kListenPort);
  Client.Send("GET /on/" + kAbsentMac + " " + GetParam() + "\r\nHost: 127.0.0.1\r\n\r\n");
  Client.ShutdownSend();
  const THttpReply Reply = Client.ReadReply(static_cast<uint32_t>(ScaledTimeMs(20000)));
  const double Cpu = CpuSecondsOf(Server->Pid()) - CpuBefore;
  EXPECT_EQ(Reply.Body, "{\"result\": false}");
  EXPECT_EQ(Reply.Interim, 0) << "an interim answer that was not asked for";
  EXPECT_LT(Cpu, IsSanitizedRun() ? 2.5 : 1.0) << "CPU seconds during a command of 5 s";
  Figure("CPU seconds of the HTTP mode during a 5 s command of a half-closed " + GetParam() + " request",
         std::to_string(Cpu));
  EndHttpModeCleanly(*Server);
}

INSTANTIATE_TEST_SUITE_P(Versions, HalfCloseDuringACommand, testing::Values("HTTP/1.0", "HTTP/1.1"),
                         [](const auto& Info) { return CaseName(Info.index, Info.param); });

// "Invalid MacAddress!" is answered at once and takes no place: with a
// command running, seventeen of them leave all sixteen places of its socket
// free.
TEST_F(HttpCommandsTest, InvalidMacTextsTakeNoPlaceInTheQueue) {
  auto Server = StartHttpMode(*Lan, kListenPort, {"-q", "-t", "4"});
  THttpTestConnection Running(kListenPort);
  Running.Send(BuildRequest("GET", "/on/" + kAbsentMac));
  ASSERT_TRUE(WaitForRequestOf(*Socket, "7167", ScaledTimeMs(10000))) << "its session does not run";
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
// commands that wait behind it. The shim finds the thread by a name in the
// program's symbols and leaves a mark when it stalls its creator: a name
// that no longer matches fails the test instead of leaving the start quick.
TEST_F(HttpCommandsTest, TheStartUpScanGoesFirstEvenWhenTheStartIsSlow) {
  constexpr int kStallMs = 1000;
  TTempDir Marks;
  const std::string Mark = Marks.Path + "/stalls";
  const std::vector<std::string> Argv = {VoloCtlPath(), "-l", std::to_string(kListenPort), "-q", "-t", "4"};
  auto Server = Lan->SpawnInController(Preloaded(VOLO_SLOW_THREAD_SHIM,
                                                 {"VOLO_SLOW_THREAD_OF=7TThread5Start",
                                                  "VOLO_SLOW_THREAD_MS=" + std::to_string(kStallMs),
                                                  "VOLO_SLOW_THREAD_MARK=" + Mark},
                                                 Argv));
  ASSERT_TRUE(WaitForHttpMode(kListenPort)) << Server->Stdout();
  ASSERT_TRUE(WaitForFileToBegin(Mark, "stalled\n", ScaledTimeMs(5000)))
      << "the start was never stalled: the shim matched no thread";
  THttpTestConnection Running(kListenPort);
  Running.Send(BuildRequest("GET", "/on/" + kAbsentMac));
  const std::vector<TLoggedDatagram> Received = Socket->WaitForReceived(1, static_cast<int>(ScaledTimeMs(10000)));
  ASSERT_FALSE(Received.empty()) << "no request reached the socket";
  EXPECT_EQ(Received.front().Hex.substr(8, 4), "7161") << "the first request was not the start-up scan's";
  ASSERT_TRUE(WaitForFileToBegin(Mark, "stalled\nresumed\n", ScaledTimeMs(kStallMs + 5000)))
      << "the start has not gone on";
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

// A program of another kind holds the sockets' UDP port as the HTTP mode
// starts: the mode serves all the same, as when that happens later on, with
// one console line that names the cause; each command is a server error that
// tells it, and the pages are served.
TEST_F(HttpCommandsTest, StartsAndServesBesideAForeignProgramOnTheSocketsPort) {
  // Bound without sharing the port, as a program that knows nothing of ours binds it.
  const int Foreign = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(Foreign, 0);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_port = htons(10000);
  ASSERT_EQ(bind(Foreign, reinterpret_cast<const sockaddr*>(&Address), sizeof Address), 0);
  auto Server = StartHttpMode(*Lan, kListenPort, {"-t", "1"});
  const THttpReply Command = SendRaw(kListenPort, BuildRequest("GET", "/scan"), 10000);
  EXPECT_EQ(Command.Status, 500);
  EXPECT_EQ(Command.Body, "bind: Address already in use");
  EXPECT_EQ(HttpRequest(kListenPort, "GET", "/help").Status, 200);
  const std::string Cause = "system_error: bind: Address already in use\n";
  EXPECT_TRUE(Server->WaitForStdout(Cause, 5000)) << Server->Stdout();
  EndHttpModeCleanly(*Server);
  close(Foreign);
  const std::string Console = Server->Stdout();
  EXPECT_EQ(Console.find(Cause), Console.rfind(Cause)) << "more than one line for the cause: " << Console;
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
