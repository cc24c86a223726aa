// The socket session end to end on the simulated LAN: the test process moves
// into the controller's namespace, so every datagram a session sends or gets
// crosses the simulated network and nothing else.
#include "protocol/session.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/mac_address.h"
#include "tests/support/build_tree.h"
#include "tests/support/flood.h"
#include "tests/support/load_test.h"
#include "tests/support/session_recorder.h"
#include "tests/support/sim_lan.h"
#include "tests/support/test_names.h"

namespace {

using namespace std::chrono_literals;

constexpr int32_t kPort = 10000;
const std::string kMac = "7A-76-19-0B-94-28";
const std::string kMacHex = "7A76190B9428";
const std::string kSpaces = "202020202020";

std::vector<std::string> HexOf(const std::vector<TLoggedDatagram>& Log) {
  std::vector<std::string> Result;
  for (const TLoggedDatagram& Datagram : Log) Result.push_back(Datagram.Hex);
  return Result;
}

std::vector<uint8_t> FromHex(const std::string& Hex) {
  std::vector<uint8_t> Bytes;
  for (std::size_t I = 0; I + 1 < Hex.size(); I += 2) {
    Bytes.push_back(static_cast<uint8_t>(std::stoi(Hex.substr(I, 2), nullptr, 16)));
  }
  return Bytes;
}

class SessionTest : public TSessionLanTest {};

TEST_F(SessionTest, ScanBroadcastsAtOnceThenEverySecondAndReportsEachReply) {
  auto Socket1 = Lan->StartSocket(1, {"--mac", kMac, "--state", "1"});
  auto Socket2 = Lan->StartSocket(2, {"--mac", "7A-76-19-0B-94-29", "--state", "0"});
  TSessionRecorder Recorder;
  auto* Session = new TSocketSession(kPort);
  Recorder.Wire(Session);
  const auto Started = std::chrono::steady_clock::now();
  Session->Start();
  ASSERT_TRUE(Recorder.WaitForCount(2, 2000ms));
  const auto FirstReplies = std::chrono::steady_clock::now() - Started;
  EXPECT_LT(FirstReplies, std::chrono::milliseconds(ScaledTimeMs(900))) << "the first request goes out at once";
  std::vector<TLoggedDatagram> Requests = Socket1->WaitForReceived(3, 3500);
  StopAndWait(Session);

  ASSERT_GE(Requests.size(), 3u);
  for (const TLoggedDatagram& Request : Requests) {
    EXPECT_EQ(Request.Hex, "686400067161");
    EXPECT_EQ(Request.SourceIp, TSimLan::ControllerIp());
  }
  const std::vector<std::string> Events = Recorder.Snapshot();
  EXPECT_THAT(Events, testing::Contains("scanned " + Lan->SocketIp(1) + " " + kMac + " 1"));
  EXPECT_THAT(Events, testing::Contains("scanned " + Lan->SocketIp(2) + " 7A-76-19-0B-94-29 0"));
  EXPECT_EQ(Recorder.Destroyed.load(), 1);
}

// A collecting scan: two broadcasts, then, at the window's end, one report
// with each socket once (its latest reply) in address order, without the
// junk; the session then ends by itself.
TEST_F(SessionTest, ACollectingScanReportsEachSocketOnceAtTheEndOfItsWindow) {
  constexpr auto kWindow = 900ms;
  auto Socket1 = Lan->StartSocket(1, {"--mac", kMac, "--state", "1"});
  auto Socket2 = Lan->StartSocket(2, {"--mac", "7A-76-19-0B-94-29", "--state", "0", "--junk"});
  TSessionRecorder Recorder;
  auto* Session = new TSocketSession(kPort, TScanMode::Collect(static_cast<uint32_t>(kWindow.count())));
  std::shared_ptr<TEventObject> Done = Session->Done();
  Recorder.Wire(Session);
  // Counts the replies of socket 1 that the session has read.
  TEventObject FirstSocketAnsweredTwice(TEventReset::kManual);
  std::atomic<int> FirstSocketReplies{0};
  Session->SetOnHeard([&, Ip = Lan->SocketIp(1)](const std::vector<uint8_t>&, const std::string& PeerIP) {
    if (PeerIP == Ip && ++FirstSocketReplies == 2) FirstSocketAnsweredTwice.SetEvent();
  });
  const auto Started = std::chrono::steady_clock::now();
  Session->Start();
  // After both broadcasts were answered: a later reply of socket 1 replaces
  // its earlier ones.
  ASSERT_EQ(FirstSocketAnsweredTwice.WaitFor(static_cast<uint32_t>(ScaledTimeMs(3000))), TWaitResult::kSignaled);
  SendOne(Lan->SocketNamespace(1), kPort, FromHex("6864002A716100" + kMacHex + "00"));
  ASSERT_TRUE(Recorder.WaitForCount(1, 3000ms));
  const auto Reported = std::chrono::steady_clock::now() - Started;
  EXPECT_GE(Reported, kWindow);
  EXPECT_LT(Reported, kWindow + std::chrono::milliseconds(ScaledTimeMs(400)));
  EXPECT_THAT(Recorder.Snapshot(), testing::ElementsAre("collected " + Lan->SocketIp(1) + " " + kMac + " 0 " +
                                                        Lan->SocketIp(2) + " 7A-76-19-0B-94-29 0"));
  // It ends by itself, without the third broadcast that a plain scan would
  // send at its next repeat period.
  ASSERT_EQ(Done->WaitFor(static_cast<uint32_t>(ScaledTimeMs(3000))), TWaitResult::kSignaled);
  EXPECT_EQ(Recorder.Destroyed.load(), 1) << "the session ends by itself";
  EXPECT_THAT(HexOf(Socket1->Received()), testing::ElementsAre("686400067161", "686400067161"));
  EXPECT_EQ(Recorder.Snapshot().size(), 1u);
}

struct TCollectCase {
  std::string DelayMs;  // of the second socket's replies
  std::size_t Scans;    // the scan requests each socket gets
};

class CollectingScan : public SessionTest, public testing::WithParamInterface<TCollectCase> {};

// A reply that comes only after the second broadcast, from a socket that was
// not heard before, says the LAN loses or is slow: a third broadcast follows
// after two thirds of the window. Without one, two are all.
TEST_P(CollectingScan, BroadcastsAThirdTimeWhenTheSecondBroughtNewSockets) {
  auto Socket1 = Lan->StartSocket(1, {"--mac", kMac});
  auto Socket2 = Lan->StartSocket(2, {"--mac", "7A-76-19-0B-94-29", "--delay-ms", GetParam().DelayMs});
  TSessionRecorder Recorder;
  // The second broadcast goes after 500 ms, the third after 1000 ms.
  auto* Session = new TSocketSession(kPort, TScanMode::Collect(1500));
  std::shared_ptr<TEventObject> Done = Session->Done();
  Recorder.Wire(Session);
  Session->Start();
  // It ends by itself after its window; the recorder must outlive it.
  ASSERT_EQ(Done->WaitFor(4000), TWaitResult::kSignaled);
  ASSERT_EQ(Recorder.Snapshot().size(), 1u);
  EXPECT_THAT(Recorder.Snapshot()[0], testing::HasSubstr("7A-76-19-0B-94-29"));
  EXPECT_EQ(Socket1->Received().size(), GetParam().Scans);
  EXPECT_EQ(Socket2->Received().size(), GetParam().Scans);
}

INSTANTIATE_TEST_SUITE_P(Table, CollectingScan, testing::Values(TCollectCase{"0", 2}, TCollectCase{"700", 3}),
                         [](const auto& Info) { return CaseName(Info.index, "delay " + Info.param.DelayMs); });

TEST_F(SessionTest, ACollectingScanStoppedInItsWindowReportsNothing) {
  auto Socket = Lan->StartSocket(1, {"--mac", kMac});
  TSessionRecorder Recorder;
  auto* Session = new TSocketSession(kPort, TScanMode::Collect(1500));
  Recorder.Wire(Session);
  Session->Start();
  Socket->WaitForReceived(1, 2000);
  std::this_thread::sleep_for(200ms);
  StopAndWait(Session);
  std::this_thread::sleep_for(1500ms);
  EXPECT_THAT(Recorder.Snapshot(), testing::IsEmpty());
}

// A scan for one socket reports its replies only, every one of them.
TEST_F(SessionTest, AScanForOneSocketReportsThatSocketOnly) {
  auto Socket1 = Lan->StartSocket(1, {"--mac", kMac, "--state", "1"});
  auto Socket2 = Lan->StartSocket(2, {"--mac", "7A-76-19-0B-94-29", "--state", "0"});
  TSessionRecorder Recorder;
  auto* Session = new TSocketSession(kPort, TScanMode::OneSocket(MacAddressFromText("7a:76:19:0b:94:29")));
  Recorder.Wire(Session);
  Session->Start();
  ASSERT_TRUE(Recorder.WaitForCount(2, 2500ms));
  // Each broadcast that socket 1 heard has been answered and reported.
  Recorder.WaitForCount(Socket1->WaitForReceived(2, 1000).size(), 2000ms);
  StopAndWait(Session);
  const std::vector<std::string> Events = Recorder.Snapshot();
  EXPECT_EQ(Events.size(), Socket1->Received().size()) << "one report per broadcast";
  for (const std::string& Event : Events) EXPECT_EQ(Event, "scanned " + Lan->SocketIp(2) + " 7A-76-19-0B-94-29 0");
}

TEST_F(SessionTest, SwitchDiscoversSubscribesOnceAndControlsByteForByte) {
  auto Socket = Lan->StartSocket(1, {"--mac", kMac, "--state", "0"});
  auto Other = Lan->StartSocket(2, {"--mac", "7A-76-19-0B-94-29"});
  TSessionRecorder Recorder;
  auto* Session = new TSocketSession(kMac, kPort);
  Recorder.Wire(Session);
  Session->Start();
  ASSERT_TRUE(Recorder.WaitForCount(1, 2000ms));
  EXPECT_EQ(Recorder.Snapshot()[0], "discovered " + Lan->SocketIp(1));

  Session->TurnOn();
  ASSERT_TRUE(Recorder.WaitForCount(4, 2000ms));
  Session->TurnOff();
  ASSERT_TRUE(Recorder.WaitForCount(6, 2000ms));
  std::this_thread::sleep_for(2200ms);  // two more repeat periods: no further discovery
  StopAndWait(Session);

  const std::string Discover = "686400127167" + kMacHex + kSpaces;
  const std::string Subscribe = "6864001E636C" + kMacHex + kSpaces + "28940B19767A" + kSpaces;
  const std::string ControlOn = "686400176463" + kMacHex + kSpaces + "0000000001";
  const std::string ControlOff = "686400176463" + kMacHex + kSpaces + "0000000000";
  EXPECT_THAT(HexOf(Socket->Received()), testing::ElementsAre(Discover, Subscribe, ControlOn, ControlOff));
  EXPECT_THAT(Recorder.Snapshot(),
              testing::IsSupersetOf({"subscribed " + Lan->SocketIp(1), "controlled " + Lan->SocketIp(1) + " 1",
                                     "state " + Lan->SocketIp(1) + " 1", "controlled " + Lan->SocketIp(1) + " 0"}));
  // The other socket heard the broadcast discovery only.
  EXPECT_THAT(HexOf(Other->Received()), testing::ElementsAre(Discover));
}

// The commands of the requests Socket received ("qg", "cl", "dc", ...).
std::vector<std::string> CommandsOf(const std::vector<TLoggedDatagram>& Log) {
  std::vector<std::string> Commands;
  for (const TLoggedDatagram& Datagram : Log) {
    const std::string Hex = Datagram.Hex.substr(8, 4);
    Commands.push_back(std::string{static_cast<char>(std::stoi(Hex.substr(0, 2), nullptr, 16)),
                                   static_cast<char>(std::stoi(Hex.substr(2, 2), nullptr, 16))});
  }
  return Commands;
}

struct TRepeatCase {
  std::string Fault;                  // the socket's SocketSim option
  std::vector<std::string> Commands;  // the requests it gets, in order
  bool Confirmed;                     // and no more after them
};

class ControlRepeat : public SessionTest, public testing::WithParamInterface<TRepeatCase> {};

// The session turns the socket on by itself: the control request goes a
// second after the discovery and again every half second until the socket
// confirms; after two that went unanswered a subscribe request goes instead.
TEST_P(ControlRepeat, TheSessionRepeatsItsRequestsUntilTheStateIsConfirmed) {
  auto Socket = Lan->StartSocket(1, {"--mac", kMac, "--state", "0", GetParam().Fault});
  TSessionRecorder Recorder;
  auto* Session = new TSocketSession(kMac, kPort);
  Recorder.Wire(Session);
  Session->TurnOn();
  Session->Start();
  ASSERT_TRUE(Recorder.WaitFor("discovered " + Lan->SocketIp(1), 2000));
  const auto Discovered = std::chrono::steady_clock::now();
  const std::size_t Count = GetParam().Commands.size();
  EXPECT_EQ(Socket->WaitForReceived(3, 5000).size(), 3u);
  EXPECT_GE(std::chrono::steady_clock::now() - Discovered, 950ms) << "the control request waits for the pause";
  EXPECT_EQ(Socket->WaitForReceived(Count, 10000).size(), Count);
  std::this_thread::sleep_for(1200ms);  // two more repeat periods
  StopAndWait(Session);
  std::vector<std::string> Commands = CommandsOf(Socket->Received());
  if (!GetParam().Confirmed) Commands.resize(std::min(Commands.size(), Count));
  EXPECT_THAT(Commands, testing::ElementsAreArray(GetParam().Commands));
  if (GetParam().Confirmed) {
    EXPECT_THAT(Recorder.Snapshot(), testing::Contains("controlled " + Lan->SocketIp(1) + " 1"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ControlRepeat,
    testing::Values(TRepeatCase{"--lose-first-control", {"qg", "cl", "dc", "dc"}, true},
                    TRepeatCase{"--lose-first-subscribe", {"qg", "cl", "dc", "dc", "cl", "dc"}, true},
                    TRepeatCase{"--never-confirm", {"qg", "cl", "dc", "dc", "cl", "dc", "dc", "cl"}, false}),
    [](const auto& Info) { return CaseName(Info.index, Info.param.Fault); });

TEST_F(SessionTest, RepliesFromAnotherPortAndMalformedDatagramsChangeNothing) {
  auto Socket = Lan->StartSocket(1, {"--mac", kMac, "--state", "1", "--noise"});
  TSessionRecorder Recorder;
  auto* Session = new TSocketSession(kPort);
  Recorder.Wire(Session);
  Session->Start();
  Socket->WaitForReceived(3, 3500);
  std::this_thread::sleep_for(300ms);
  StopAndWait(Session);
  // One report per scan request answered; the copies from another port, the
  // short and the unknown datagrams were dropped.
  const std::size_t Requests = Socket->Received().size();
  EXPECT_EQ(Recorder.Snapshot().size(), Requests);
  for (const std::string& Event : Recorder.Snapshot()) EXPECT_EQ(Event, "scanned " + Lan->SocketIp(1) + " " + kMac + " 1");
}

TEST_F(SessionTest, HandcraftedDatagramsAreReadAsTheirCommandSays) {
  TSessionRecorder Recorder;
  auto* Session = new TSocketSession(kMac, kPort);
  Recorder.Wire(Session);
  Session->Start();
  const std::string Socket = Lan->SocketNamespace(1);
  // A control reply before any discovery comes from no socket the session
  // knows: not taken.
  SendOne(Socket, kPort, FromHex("686400176463" + kMacHex + kSpaces + "0000000001"));
  // From another source port: ignored, however well-formed.
  SendOne(Socket, kPort + 1, FromHex("686400176463" + kMacHex + kSpaces + "0000000000"));
  // Too short, unknown: survived, no event.
  SendOne(Socket, kPort, FromHex("6864"));
  SendOne(Socket, kPort, {});
  SendOne(Socket, kPort, FromHex("6864000A6B6B01020304"));
  // A scan reply is for scan sessions only.
  SendOne(Socket, kPort, FromHex("6864002A716100" + kMacHex + "00"));
  // After the discovery, confirmations count from the discovered socket only.
  SendOne(Socket, kPort, FromHex("6864002A716700" + kMacHex + "00"));
  SendOne(Lan->SocketNamespace(2), kPort, FromHex("686400176463" + kMacHex + kSpaces + "0000000001"));
  SendOne(Lan->SocketNamespace(2), kPort, FromHex("68640018636C" + kMacHex + kSpaces + "0000000001"));
  SendOne(Socket, kPort, FromHex("686400176463" + kMacHex + kSpaces + "0000000000"));
  ASSERT_TRUE(Recorder.WaitForCount(2, 2000ms));
  std::this_thread::sleep_for(200ms);
  StopAndWait(Session);
  EXPECT_THAT(Recorder.Snapshot(),
              testing::ElementsAre("discovered " + Lan->SocketIp(1), "controlled " + Lan->SocketIp(1) + " 0"));
}

TEST_F(SessionTest, EveryDatagramFromTheSocketsPortIsHeardWhateverTheSessionTakes) {
  auto* Session = new TSocketSession(kMac, kPort);
  std::mutex Lock;
  std::vector<std::string> Heard;
  Session->SetOnHeard([&](const std::vector<uint8_t>& Data, const std::string& PeerIP) {
    std::lock_guard<std::mutex> Guard(Lock);
    Heard.push_back(PeerIP + " " + std::to_string(Data.size()));
  });
  Session->Start();
  // A state notification of a socket this session does not switch, a scan
  // reply, which a switch session does not take, and one from another port.
  SendOne(Lan->SocketNamespace(2), kPort, FromHex("686400177366" + kMacHex + kSpaces + "0000000001"));
  SendOne(Lan->SocketNamespace(1), kPort + 1, FromHex("686400177366" + kMacHex + kSpaces + "0000000001"));
  SendOne(Lan->SocketNamespace(1), kPort, FromHex("6864002A716100" + kMacHex + "00"));
  const auto Deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    {
      std::lock_guard<std::mutex> Guard(Lock);
      if (Heard.size() >= 2 || std::chrono::steady_clock::now() > Deadline) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  StopAndWait(Session);
  EXPECT_THAT(Heard, testing::ElementsAre(Lan->SocketIp(2) + " 23", Lan->SocketIp(1) + " 14"));
}

struct ReplyCase {
  std::string Name;
  std::string Hex;  // sent from socket 1, from the sockets' port
  bool Taken;       // the switch session reports it and follows it
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ReplyCase& Case, std::ostream* Out) { *Out << Case.Name; }

class SwitchSessionReply : public TSessionLanTest, public testing::WithParamInterface<ReplyCase> {};

// A switch session takes a discover reply only when it carries the target's
// MAC where a socket puts it (offset 7), and never reports a scan reply:
// other devices on the LAN answer too.
TEST_P(SwitchSessionReply, IsTakenOnlyWhenItIsTheTargetsDiscoverReply) {
  TSessionRecorder Recorder;
  auto* Session = new TSocketSession(kMac, kPort);
  Recorder.Wire(Session);
  Session->Start();
  SendOne(Lan->SocketNamespace(1), kPort, FromHex(GetParam().Hex));
  // A marker that every session reports, so that the reply before it has
  // surely been handled.
  SendOne(Lan->SocketNamespace(2), kPort, FromHex("6864002A716700" + kMacHex + "00"));
  ASSERT_TRUE(Recorder.WaitFor("discovered " + Lan->SocketIp(2), 2000));
  StopAndWait(Session);
  const std::vector<std::string> Expected =
      GetParam().Taken ? std::vector<std::string>{"discovered " + Lan->SocketIp(1), "discovered " + Lan->SocketIp(2)}
                       : std::vector<std::string>{"discovered " + Lan->SocketIp(2)};
  EXPECT_EQ(Recorder.Snapshot(), Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SwitchSessionReply,
    testing::Values(ReplyCase{"TargetMac", "6864002A716700" + kMacHex + "00", true},
                    ReplyCase{"ShortestWithTheMac", "6864000D716700" + kMacHex, true},
                    ReplyCase{"AnotherSocketsMac", "6864002A716700" "7A76190B9429" "00", false},
                    ReplyCase{"MacWhereARequestHasIt", "6864002A7167" + kMacHex + kSpaces + "00", false},
                    ReplyCase{"TooShortForTheMac", "6864000C716700" "7A76190B94", false},
                    ReplyCase{"HeaderOnly", "686400067167", false},
                    ReplyCase{"ScanReplyOfTheTarget", "6864002A716100" + kMacHex + "01", false}),
    [](const testing::TestParamInfo<ReplyCase>& Info) { return Info.param.Name; });

// The end may be given while the receiver already hands the session
// datagrams, as a receiver shared from the session's creation does: each is
// read against the end on the receiving thread (the thread sanitizer's build
// sees whether that races), and what arrives once the end has passed is not
// reported, though the session's own thread has not woken to it.
TEST_F(SessionTest, TheEndMayBeGivenWhileDatagramsArriveAndNothingAfterItIsReported) {
  const std::string Ip = Lan->SocketIp(1);
  const std::vector<uint8_t> ScanReply = FromHex("6864002A716100" + kMacHex + "01");
  TSessionRecorder Recorder;
  auto* Scan = new TSocketSession(kPort);
  Recorder.Wire(Scan);
  {
    std::jthread Receiving([&] {
      for (int32_t I = 0; I < 100; ++I) Scan->HandleDatagram(ScanReply, Ip, kPort);
    });
    for (int32_t I = 0; I < 100; ++I) Scan->EndAt(std::chrono::steady_clock::now() + 1h);
  }
  EXPECT_EQ(Recorder.Snapshot().size(), 100u);
  Scan->EndAt(std::chrono::steady_clock::now());
  Scan->HandleDatagram(ScanReply, Ip, kPort);
  EXPECT_EQ(Recorder.Snapshot().size(), 100u);
  delete Scan;  // never started: ours to release
}

// Once stopped, a session reports nothing more, whatever still arrives
// before its receiver closes. Fed by hand so that no timing decides.
TEST_F(SessionTest, AStoppedSessionReportsNoReplyThatItStillReads) {
  const std::string Ip = Lan->SocketIp(1);
  const std::vector<std::vector<uint8_t>> SwitchReplies = {
      FromHex("6864002A716700" + kMacHex + "00"), FromHex("68640018636C" + kMacHex + kSpaces + "0000000001"),
      FromHex("686400176463" + kMacHex + kSpaces + "0000000001"),
      FromHex("686400177366" + kMacHex + kSpaces + "0000000001")};
  TSessionRecorder SwitchRecorder;
  auto* Switch = new TSocketSession(kMac, kPort);
  SwitchRecorder.Wire(Switch);
  Switch->HandleDatagram(SwitchReplies[0], Ip, kPort);
  Switch->Stop();
  for (const std::vector<uint8_t>& Reply : SwitchReplies) Switch->HandleDatagram(Reply, Ip, kPort);
  EXPECT_THAT(SwitchRecorder.Snapshot(), testing::ElementsAre("discovered " + Ip));
  EXPECT_EQ(Switch->GetHost(), Ip);
  delete Switch;  // never started: ours to release

  TSessionRecorder ScanRecorder;
  auto* Scan = new TSocketSession(kPort);
  ScanRecorder.Wire(Scan);
  const std::vector<uint8_t> ScanReply = FromHex("6864002A716100" + kMacHex + "01");
  Scan->HandleDatagram(ScanReply, Ip, kPort);
  Scan->Stop();
  Scan->HandleDatagram(ScanReply, Lan->SocketIp(2), kPort);
  EXPECT_THAT(ScanRecorder.Snapshot(), testing::ElementsAre("scanned " + Ip + " " + kMac + " 1"));
  delete Scan;
}

// The same on the network: the first scan reply stops the session, and the
// second socket's reply, which comes while the session is still being
// released (its OnDestroy handler waits, as a holder's lock can make it), is
// read but not reported.
TEST_F(SessionTest, AScanSessionStoppedByItsFirstReplyReportsNoSecond) {
  auto First = Lan->StartSocket(1, {"--mac", kMac});
  auto Second = Lan->StartSocket(2, {"--mac", "7A-76-19-0B-94-29", "--delay-ms", "50"});
  auto* Session = new TSocketSession(kPort);
  std::shared_ptr<TEventObject> Done = Session->Done();
  std::atomic<int> Reports{0};
  Session->SetOnScanned([Session, &Reports](const std::string&, const std::string&, int32_t) {
    ++Reports;
    Session->Stop();
  });
  Session->SetOnDestroy([](TSocketSession*) { std::this_thread::sleep_for(300ms); });
  Session->Start();
  ASSERT_EQ(Done->WaitFor(3000), TWaitResult::kSignaled);
  EXPECT_EQ(Reports.load(), 1);
  EXPECT_EQ(Second->Received().size(), 1u) << "the second socket was asked";
}

TEST_F(SessionTest, TwoDiscoverRepliesGiveTwoSubscriptions) {
  TSessionRecorder Recorder;
  auto* Session = new TSocketSession(kMac, kPort);
  Recorder.Wire(Session);
  Session->Start();
  const std::vector<uint8_t> Reply = FromHex("6864002A716700" + kMacHex + "00");
  SendOne(Lan->SocketNamespace(1), kPort, Reply);
  SendOne(Lan->SocketNamespace(2), kPort, Reply);
  ASSERT_TRUE(Recorder.WaitForCount(2, 2000ms));
  EXPECT_THAT(Recorder.Snapshot(),
              testing::ElementsAre("discovered " + Lan->SocketIp(1), "discovered " + Lan->SocketIp(2)));
  EXPECT_EQ(Session->GetHost(), Lan->SocketIp(2));
  StopAndWait(Session);
}

TEST_F(SessionTest, StopInsideAHandlerEndsTheSessionAtOnce) {
  auto Socket = Lan->StartSocket(1, {"--mac", kMac});
  TSessionRecorder Recorder;
  auto* Session = new TSocketSession(kPort);
  std::shared_ptr<TEventObject> Done = Session->Done();
  std::atomic<int> Scans{0};
  Session->SetOnScanned([Session, &Scans](const std::string&, const std::string&, int32_t) {
    ++Scans;
    Session->Stop();
    Session->Stop();  // a second Stop does nothing
  });
  Session->SetOnDestroy([&Recorder](TSocketSession*) { ++Recorder.Destroyed; });
  Session->Start();
  ASSERT_EQ(Done->WaitFor(1500), TWaitResult::kSignaled);
  EXPECT_EQ(Scans.load(), 1);
  EXPECT_EQ(Recorder.Destroyed.load(), 1);
}

TEST_F(SessionTest, StopBeforeStartStillSendsTheFirstRequestOnce) {
  auto Socket = Lan->StartSocket(1, {"--mac", kMac});
  TSessionRecorder Recorder;
  auto* Session = new TSocketSession(kPort);
  Recorder.Wire(Session);
  std::shared_ptr<TEventObject> Done = Session->Done();
  Session->Stop();
  Session->Start();
  ASSERT_EQ(Done->WaitFor(2000), TWaitResult::kSignaled);
  std::this_thread::sleep_for(1200ms);
  EXPECT_THAT(HexOf(Socket->Received()), testing::ElementsAre("686400067161"));
  EXPECT_EQ(Recorder.Destroyed.load(), 1);
}

struct TEndCase {
  std::string Name;
  std::string MacAddress;  // "" scans
  uint32_t CollectMs;      // a collecting scan's window; 0: none
  int64_t EndMs;           // from the start
  std::size_t Requests;    // that the socket gets
};

class SessionEnd : public SessionTest, public testing::WithParamInterface<TEndCase> {};

// A session given an end runs, on the caller's thread, until then and no
// longer, and reports nothing after it; a collecting scan whose end comes
// within its window reports no list. The first request always goes out.
TEST_P(SessionEnd, EndsAtItsEndOnTheCallersThread) {
  const TEndCase& Case = GetParam();
  auto Socket = Lan->StartSocket(1, {"--mac", kMac});
  TSessionRecorder Recorder;
  TSocketSession* Session = nullptr;
  if (!Case.MacAddress.empty()) {
    Session = new TSocketSession(Case.MacAddress, kPort);
  } else if (Case.CollectMs > 0) {
    Session = new TSocketSession(kPort, TScanMode::Collect(Case.CollectMs));
  } else {
    Session = new TSocketSession(kPort);
  }
  Recorder.Wire(Session);
  const auto Started = std::chrono::steady_clock::now();
  Session->EndAt(Started + std::chrono::milliseconds(Case.EndMs));
  Session->RunHere();  // returns once it has ended and is released
  const auto Ran = std::chrono::steady_clock::now() - Started;
  EXPECT_GE(Ran, std::chrono::milliseconds(Case.EndMs));
  EXPECT_LT(Ran, std::chrono::milliseconds(Case.EndMs + ScaledTimeMs(400)));
  EXPECT_EQ(Recorder.Destroyed.load(), 1);
  std::this_thread::sleep_for(300ms);  // a reply to the last request comes after the end
  EXPECT_THAT(Recorder.Snapshot(), testing::IsEmpty());
  EXPECT_EQ(Socket->Received().size(), Case.Requests);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SessionEnd,
    testing::Values(TEndCase{"SwitchForAnAbsentSocket", "11-22-33-44-55-66", 0, 1500, 2},
                    TEndCase{"CollectingScan", "", 1500, 300, 1},
                    TEndCase{"EndBeforeTheStart", "", 0, 0, 1}),
    [](const auto& Info) { return CaseName(Info.index, Info.param.Name); });

// A first request that cannot be sent (the controller's link is down) ends
// the session at once with the error.
TEST_F(SessionTest, AFirstRequestThatCannotBeSentEndsTheSessionAtOnceWithItsError) {
  ASSERT_EQ(Lan->RunInController({FindProgram("ip"), "link", "set", "eth0", "down"}, 5000).ExitStatus, 0);
  auto* Session = new TSocketSession(kPort);
  std::shared_ptr<TEventObject> Done = Session->Done();
  std::string Message;
  Session->SetOnDestroy([&Message](TSocketSession* Sender) {
    try {
      if (const std::exception_ptr Error = Sender->GetError()) std::rethrow_exception(Error);
    } catch (const std::exception& Failure) {
      Message = Failure.what();
    }
  });
  const auto Started = std::chrono::steady_clock::now();
  Session->Start();
  ASSERT_EQ(Done->WaitFor(static_cast<uint32_t>(ScaledTimeMs(5000))), TWaitResult::kSignaled)
      << "the session went on without its request";
  // Below the second after which it would send again, in a sanitized run too.
  EXPECT_LT(std::chrono::steady_clock::now() - Started,
            std::min<std::chrono::milliseconds>(std::chrono::milliseconds(ScaledTimeMs(500)), 900ms));
  EXPECT_THAT(Message, testing::HasSubstr("unreachable"));
}

TEST_F(SessionTest, AMacTextWhoseFirstItemIs00Scans) {
  auto Socket = Lan->StartSocket(1, {"--mac", kMac});
  auto* Session = new TSocketSession("00-11-22-33-44-55", kPort);
  EXPECT_TRUE(Session->IsScanSession());
  Session->Start();
  EXPECT_THAT(HexOf(Socket->WaitForReceived(1, 2000)), testing::ElementsAre("686400067161"));
  StopAndWait(Session);
}

TEST_F(SessionTest, ASecondSessionCanBindThePortWhileTheFirstStillRuns) {
  auto Socket = Lan->StartSocket(1, {"--mac", kMac});
  TSessionRecorder First, Second;
  auto* One = new TSocketSession(kPort);
  First.Wire(One);
  One->Start();
  auto* Two = new TSocketSession(kMac, kPort);
  Second.Wire(Two);
  Two->Start();
  ASSERT_TRUE(Second.WaitForCount(1, 2000ms));
  StopAndWait(One);
  StopAndWait(Two);
  EXPECT_EQ(First.Destroyed.load(), 1);
  EXPECT_EQ(Second.Destroyed.load(), 1);
}

TEST_F(SessionTest, CreateFailsCleanlyAndLeavesThePortFree) {
  EXPECT_THROW(new TSocketSession("7A-76-19-0B-94-2G", kPort), EConvertError);
  EXPECT_THROW(new TSocketSession(0), std::out_of_range);
  EXPECT_THROW(new TSocketSession(65536), std::out_of_range);
  EXPECT_THROW(new TSocketSession(kMac, -1), std::out_of_range);
  // A failed creation released its receiver: an exclusive bind succeeds.
  const int Fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in Local{};
  Local.sin_family = AF_INET;
  Local.sin_port = htons(kPort);
  EXPECT_EQ(bind(Fd, reinterpret_cast<sockaddr*>(&Local), sizeof(Local)), 0);
  close(Fd);
}

TEST_F(SessionTest, ControlBeforeDiscoverySendsNothing) {
  auto Socket = Lan->StartSocket(1, {"--mac", "7A-76-19-0B-94-29"});
  auto* Session = new TSocketSession(kMac, kPort);
  Session->Start();
  Session->TurnOn();
  std::this_thread::sleep_for(300ms);
  StopAndWait(Session);
  EXPECT_THAT(HexOf(Socket->Received()), testing::Each(testing::StartsWith("686400127167")));
}

}  // namespace
