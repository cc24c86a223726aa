// The HTTP mode's commands socket by socket, on the simulated LAN: requests
// for different sockets run side by side, those for one socket in the order
// they came, an unplugged socket delays only its own requests, a flood for
// one socket takes no place from the others, and reads asked together share
// their broadcasts. Requests go to 127.0.0.1 in the controller namespace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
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

constexpr int32_t kListenPort = 8080;
const std::string kAbsentMac = "11-22-33-44-55-66";
const std::string kTrue = "{\"result\": true}";
const std::string kFalse = "{\"result\": false}";
// One switch's floor: the pause of a second after the discovery and two
// round trips. An answer is due within it and half a second more.
constexpr int64_t kSwitchFloorMs = 1100;
constexpr int64_t kSlackMs = 500;
// /sockets answers at the end of its window of 1.5 s.
constexpr int64_t kSocketsWindowMs = 1500;

// The MAC text of simulated socket Index (1 to 16).
std::string MacOf(int Index) {
  char Text[32];
  std::snprintf(Text, sizeof Text, "7A-76-19-0B-94-%02X", 0x27 + Index);
  return Text;
}

// The command codes of the datagrams Socket received, as the simulator logs
// them ("7161" scan, "6463" control, ...).
std::vector<std::string> CommandsReceived(const TSimSocket& Socket) {
  std::vector<std::string> Commands;
  for (const TLoggedDatagram& Datagram : Socket.Received()) Commands.push_back(Datagram.Hex.substr(8, 4));
  return Commands;
}

// One request sent at once on a connection of its own; a thread reads its
// answer and notes when it came, counted from Start.
class TTimedRequest {
 public:
  TTimedRequest(const std::string& Target, TClock::time_point Start, uint32_t LimitMs)
      : Connection(kListenPort) {
    Connection.Send(BuildRequest("GET", Target));
    Reader = std::thread([this, Start, LimitMs] {
      Reply = Connection.ReadReply(LimitMs);
      AnsweredMs = MillisecondsSince(Start);
    });
  }
  TTimedRequest(const TTimedRequest&) = delete;
  TTimedRequest& operator=(const TTimedRequest&) = delete;
  ~TTimedRequest() {
    if (Reader.joinable()) Reader.join();
  }

  // Waits for the answer.
  const THttpReply& Answer() {
    if (Reader.joinable()) Reader.join();
    return Reply;
  }
  int64_t Ms() {
    Answer();
    return AnsweredMs;
  }

 private:
  THttpTestConnection Connection;
  THttpReply Reply;
  int64_t AnsweredMs = 0;
  std::thread Reader;
};

uint32_t ReplyLimitMs() { return static_cast<uint32_t>(ScaledTimeMs(30000)); }

// A LAN of Count sockets, all off, with the HTTP mode started with Args.
class PerSocketTest : public testing::Test {
 protected:
  // The sockets start with Options besides their MAC and state.
  void Start(int Count, const std::vector<std::string>& Args, const std::vector<std::string>& Options = {}) {
    Lan = std::make_unique<TSimLan>(Count);
    Lan->EnterController();
    for (int I = 1; I <= Count; ++I) {
      std::vector<std::string> All = {"--mac", MacOf(I), "--state", "0"};
      All.insert(All.end(), Options.begin(), Options.end());
      Sockets.push_back(Lan->StartSocket(I, All));
    }
    Server = StartHttpMode(*Lan, kListenPort, Args);
    // The start-up scan has had its answer.
    std::this_thread::sleep_for(300ms);
  }

  void TearDown() override {
    if (Server) EndHttpModeCleanly(*Server);
    Server.reset();
    Sockets.clear();
    Lan.reset();
  }

  std::unique_ptr<TSimLan> Lan;
  std::vector<std::unique_ptr<TSimSocket>> Sockets;
  std::unique_ptr<TProcess> Server;
};

// A hub polls an unplugged socket: its /state waits out -t, while two
// switches of present sockets and a list of every socket asked 0.2 s later
// are answered as if it were not there.
TEST_F(PerSocketTest, AnUnpluggedSocketDelaysOnlyTheRequestsThatNameIt) {
  Start(2, {"-q", "-t", "6"});
  const TClock::time_point First = TClock::now();
  TTimedRequest Unplugged("/state/" + kAbsentMac, First, ReplyLimitMs());
  std::this_thread::sleep_for(200ms);
  const TClock::time_point Later = TClock::now();
  TTimedRequest On1("/on/" + MacOf(1), Later, ReplyLimitMs());
  TTimedRequest On2("/on/" + MacOf(2), Later, ReplyLimitMs());
  TTimedRequest List("/sockets", Later, ReplyLimitMs());

  EXPECT_EQ(On1.Answer().Body, kTrue);
  EXPECT_EQ(On2.Answer().Body, kTrue);
  EXPECT_LE(On1.Ms(), ScaledTimeMs(kSwitchFloorMs + kSlackMs)) << "the first switch waited for the unplugged socket";
  EXPECT_LE(On2.Ms(), ScaledTimeMs(kSwitchFloorMs + kSlackMs)) << "the second switch waited";
  EXPECT_THAT(List.Answer().Body, testing::HasSubstr(MacOf(1)));
  EXPECT_LE(List.Ms(), ScaledTimeMs(kSocketsWindowMs + kSlackMs)) << "the list waited";
  EXPECT_EQ(Unplugged.Answer().Body, kFalse);
  EXPECT_GE(Unplugged.Ms(), 5500);
  EXPECT_LE(Unplugged.Ms(), ScaledTimeMs(8000));
  Figure("switches beside an unplugged socket's /state", std::to_string(On1.Ms()) + " and " +
                                                             std::to_string(On2.Ms()) + " ms");
}

// Eight sockets switched by requests sent 3 ms apart are all confirmed in
// little more than the time of one switch.
TEST_F(PerSocketTest, EightSocketsAreSwitchedSideBySide) {
  constexpr int kCount = 8;
  Start(kCount, {"-q", "-t", "10"});
  const TClock::time_point Alone = TClock::now();
  TTimedRequest One("/on/" + MacOf(1), Alone, ReplyLimitMs());
  ASSERT_EQ(One.Answer().Body, kTrue);
  const int64_t OneMs = One.Ms();

  const TClock::time_point Together = TClock::now();
  std::vector<std::unique_ptr<TTimedRequest>> Requests;
  for (int I = 1; I <= kCount; ++I) {
    Requests.push_back(std::make_unique<TTimedRequest>("/on/" + MacOf(I), Together, ReplyLimitMs()));
    std::this_thread::sleep_for(3ms);
  }
  int64_t LastMs = 0;
  for (int I = 1; I <= kCount; ++I) {
    EXPECT_EQ(Requests[I - 1]->Answer().Body, kTrue) << "socket " << I;
    LastMs = std::max(LastMs, Requests[I - 1]->Ms());
  }
  const double Factor = IsSanitizedRun() ? 3.0 : 1.3;
  EXPECT_LE(LastMs, static_cast<int64_t>(Factor * static_cast<double>(OneMs)))
      << "eight switches took " << LastMs << " ms, one took " << OneMs << " ms";
  Figure("eight switches at once against one", std::to_string(LastMs) + " ms against " + std::to_string(OneMs) + " ms");
}

// /on and then /off for one socket, a few milliseconds apart: the socket is
// asked in that order, both are confirmed, and the relay ends off. Round
// after round. The /off goes as soon as the socket has the /on's first
// datagram, which tells that the server has read the /on: requests on
// different connections are read in the order the server's threads get to
// them, and on a busy machine those that come 3 ms apart may be read the
// other way round.
TEST_F(PerSocketTest, OnThenOffForOneSocketAreCarriedOutInTheOrderTheyCame) {
  Start(1, {"-q", "-t", "5"});
  const int Rounds = static_cast<int>(ScaledCount(20));
  std::string Expected;
  for (int Round = 0; Round < Rounds; ++Round) {
    const std::size_t Before = Sockets[0]->Received().size();
    const TClock::time_point Now = TClock::now();
    TTimedRequest On("/on/" + MacOf(1), Now, ReplyLimitMs());
    ASSERT_GT(Sockets[0]->WaitForReceived(Before + 1, static_cast<int>(ScaledTimeMs(5000))).size(), Before);
    const int64_t ApartMs = MillisecondsSince(Now);
    TTimedRequest Off("/off/" + MacOf(1), Now, ReplyLimitMs());
    EXPECT_EQ(On.Answer().Body, kTrue) << "round " << Round;
    EXPECT_EQ(Off.Answer().Body, kTrue) << "round " << Round;
    Expected += "10";
    EXPECT_EQ(ControlStates(*Sockets[0]), Expected) << "round " << Round;
    const THttpReply State = SendRaw(kListenPort, BuildRequest("GET", "/state/" + MacOf(1)), ReplyLimitMs());
    EXPECT_THAT(State.Body, testing::HasSubstr("\"state\": \"off\"")) << "round " << Round;
    if (Round == 0) Figure("/on and /off of one socket apart by", std::to_string(ApartMs) + " ms");
    if (HasFailure()) break;
  }
}

// Three hundred requests for one unplugged socket: one runs, sixteen wait
// and the others are refused at once with 503, while a switch of another
// socket is served as if nothing else were asked.
TEST_F(PerSocketTest, AFloodForOneSocketTakesNoPlaceFromTheOthers) {
  // Long enough that none of the flood is answered while the test looks.
  Start(1, {"-q", "-t", "60"});
  constexpr int kFlood = 300;
  constexpr int kPlaces = 1 + 16;
  std::vector<std::unique_ptr<THttpTestConnection>> Flood;
  for (int I = 0; I < kFlood; ++I) {
    Flood.push_back(std::make_unique<THttpTestConnection>(kListenPort));
    Flood.back()->Send(BuildRequest("GET", "/off/" + kAbsentMac));
  }
  // The refusals come at once; the places' requests are not answered before
  // their time-out, so one wait until a common deadline covers them all.
  const TClock::time_point Deadline = TClock::now() + std::chrono::milliseconds(ScaledTimeMs(3000));
  int Refused = 0;
  int Waiting = 0;
  for (const auto& Connection : Flood) {
    const int64_t Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TClock::now()).count();
    const THttpReply Reply = Connection->ReadReply(static_cast<uint32_t>(std::max<int64_t>(Left, 1)));
    Refused += Reply.Status == 503 ? 1 : 0;
    Waiting += Reply.Complete ? 0 : 1;
  }
  EXPECT_EQ(Refused, kFlood - kPlaces);
  EXPECT_EQ(Waiting, kPlaces);

  TTimedRequest On("/on/" + MacOf(1), TClock::now(), ReplyLimitMs());
  EXPECT_EQ(On.Answer().Body, kTrue);
  EXPECT_LE(On.Ms(), ScaledTimeMs(kSwitchFloorMs + kSlackMs)) << "the switch waited behind the flood";
  Flood.clear();  // the clients leave: their places and the running session go
}

// Five hubs that ask for the list of every socket at once cause the two
// broadcasts of one list, not ten; five that ask one socket's state at once
// cause one scan. The socket answers after 300 ms, so that the five are
// under way together.
TEST_F(PerSocketTest, ReadsAskedTogetherShareTheirBroadcasts) {
  Start(1, {"-q", "-t", "6"}, {"--delay-ms", "300"});
  const std::size_t Before = CommandsReceived(*Sockets[0]).size();
  std::vector<std::unique_ptr<TTimedRequest>> Lists;
  for (int I = 0; I < 5; ++I) Lists.push_back(std::make_unique<TTimedRequest>("/sockets", TClock::now(), ReplyLimitMs()));
  for (const auto& List : Lists) EXPECT_THAT(List->Answer().Body, testing::HasSubstr(MacOf(1)));
  std::vector<std::string> Commands = CommandsReceived(*Sockets[0]);
  EXPECT_LE(Commands.size() - Before, 2u) << "scan requests for five lists";

  const std::size_t Middle = Commands.size();
  std::vector<std::unique_ptr<TTimedRequest>> States;
  for (int I = 0; I < 5; ++I) {
    States.push_back(std::make_unique<TTimedRequest>("/state/" + MacOf(1), TClock::now(), ReplyLimitMs()));
  }
  for (const auto& State : States) EXPECT_THAT(State->Answer().Body, testing::HasSubstr("\"state\": \"off\""));
  Commands = CommandsReceived(*Sockets[0]);
  EXPECT_EQ(Commands.size() - Middle, 1u) << "scan requests for five states";
}

}  // namespace
