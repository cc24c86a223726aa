// The simulated LAN and SocketSim on their own, without the session code: a
// hand-made UDP peer in the controller namespace speaks to the simulators with
// hand-built bytes.
#include "tests/support/load_test.h"
#include "tests/support/sim_lan.h"
#include "tests/support/test_names.h"
#include "tests/support/tree_paths.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// The one port of the protocol: the peer receives on it, every request is sent to it, and the
// tests expect genuine replies to leave from it.
constexpr int kPort = 10000;
// The MAC addresses are plain upper-case hex digits, because received bytes pass through ToHex and
// are compared as text. Tests that start a simulator without --mac still speak to kMac1, so they
// rely on it being the simulator's default.
const std::string kMac1 = "7A76190B9428";
const std::string kMac2 = "7A76190B9429";
// Six bytes of 0x20, the filler that follows a MAC address in the requests and replies built
// below.
const std::string kSpaces = "202020202020";

// Reverses the order of the bytes, not of the digits: "7A76190B9428" becomes "28940B19767A". The
// test I >= 2 also keeps the unsigned index from wrapping below zero, and an empty text gives an
// empty result.
std::string Reversed(const std::string& Hex) {
  std::string Result;
  for (size_t I = Hex.size(); I >= 2; I -= 2) Result += Hex.substr(I - 2, 2);
  return Result;
}

// The header that all messages share: the magic 6864, the length of the whole datagram in two
// bytes, high byte first, and a two-byte command. A scan is the header alone, so its length is
// 0006.
std::string ScanRequest() { return "686400067161"; }
// The length 0x12 is 18 bytes: 6 of header, 6 of MAC and 6 of filler. A builder whose body changes
// needs its length changed too, since nothing computes it.
std::string DiscoverRequest(const std::string& Mac) { return "686400127167" + Mac + kSpaces; }
// Names the MAC twice, the second time with its bytes reversed, each followed by filler: 6 + 4 * 6
// = 30 bytes, which is 0x1E.
std::string SubscribeRequest(const std::string& Mac) { return "6864001E636C" + Mac + kSpaces + Reversed(Mac) + kSpaces; }
// State is one byte as two hex digits. With four zero bytes before it the datagram has 6 + 6 + 6 +
// 4 + 1 = 23 bytes, which is 0x17.
std::string ControlRequest(const std::string& Mac, const std::string& State) {
  return "686400176463" + Mac + kSpaces + "00000000" + State;
}
// Has five zero bytes before the state where a control message has four, hence 24 bytes, 0x18.
std::string SubscribeReply(const std::string& Mac, const std::string& State) {
  return "68640018636C" + Mac + kSpaces + "0000000000" + State;
}
// Laid out like a control request, with the command left open: "6463" is the direct answer to a
// control request, "7366" the notice of a state that a subscriber gets.
std::string StateReply(const std::string& Opcode, const std::string& Mac, const std::string& State) {
  return "68640017" + Opcode + Mac + kSpaces + "00000000" + State;
}

// Takes two digits at a time; an empty text gives no bytes, which is how an empty datagram is
// sent. A pair that does not start with a hex digit makes std::stoi throw.
std::vector<uint8_t> FromHex(const std::string& Hex) {
  std::vector<uint8_t> Bytes;
  for (size_t I = 0; I + 1 < Hex.size(); I += 2)
    Bytes.push_back(static_cast<uint8_t>(std::stoi(Hex.substr(I, 2), nullptr, 16)));
  return Bytes;
}

// Must print upper-case digits, since the expected texts are written that way and compared digit
// by digit.
std::string ToHex(const uint8_t* Bytes, size_t Size) {
  std::string Hex;
  char Pair[3];
  for (size_t I = 0; I < Size; ++I) {
    std::snprintf(Pair, sizeof Pair, "%02X", Bytes[I]);
    Hex += Pair;
  }
  return Hex;
}

// A 42-byte status reply (scan "7161" or discover "7167"): its command, the MAC
// address at offset 7 and the state as the last byte.
void ExpectStatusReply(const std::string& Hex, const std::string& Opcode, const std::string& Mac,
                       const std::string& State) {
  // Two digits stand for a byte, so 42 bytes are 84 digits, offset 7 is digit 14 and the last byte
  // is digit 82. The size is asserted first because substr throws when it starts past the end. A
  // failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_EQ(Hex.size(), 84u) << Hex;
  EXPECT_EQ(Hex.substr(0, 12), "6864002A" + Opcode) << Hex;
  EXPECT_EQ(Hex.substr(14, 12), Mac) << Hex;
  EXPECT_EQ(Hex.substr(82), State) << Hex;
}

// The controller's side done by hand: replies are received on a socket bound to
// the port, requests leave from another socket on a free port.
class TTestPeer {
 public:
  // A socket belongs to the network namespace its thread is in when it is made, so a test must
  // call EnterController before it constructs a peer.
  TTestPeer() {
    const int On = 1;
    ReceiveFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Must be set before bind, which is where the kernel looks at it.
    setsockopt(ReceiveFd, SOL_SOCKET, SO_REUSEADDR, &On, sizeof On);
    if (!Bind(ReceiveFd, kPort)) ADD_FAILURE() << "cannot bind " << kPort;
    // Requests leave from a port other than kPort, so a simulator that answered to the request's
    // source port instead of kPort would not be heard by Receive.
    SendFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Without this option the kernel refuses a send to the broadcast address.
    setsockopt(SendFd, SOL_SOCKET, SO_BROADCAST, &On, sizeof On);
    if (!Bind(SendFd, 0)) ADD_FAILURE() << "cannot bind the sender";
    // Port 0 let the kernel choose, so the port has to be asked for; tests compare it with the
    // source port in the simulator's log.
    sockaddr_in Bound{};
    socklen_t Size = sizeof Bound;
    getsockname(SendFd, reinterpret_cast<sockaddr*>(&Bound), &Size);
    SenderPort = ntohs(Bound.sin_port);
  }
  // The object owns two descriptors; a copy would close the same numbers a second time.
  TTestPeer(const TTestPeer&) = delete;
  TTestPeer& operator=(const TTestPeer&) = delete;
  ~TTestPeer() {
    close(ReceiveFd);
    close(SendFd);
  }

  void Broadcast(const std::string& Hex) { SendTo(INADDR_BROADCAST, Hex); }
  // inet_addr gives network byte order, while SendTo takes host order like INADDR_BROADCAST, so
  // the value is turned back here and Address turns it again.
  void Send(const std::string& Ip, const std::string& Hex) { SendTo(ntohl(inet_addr(Ip.c_str())), Hex); }

  // Datagrams from other hosts (our own broadcasts come back to us too) until
  // Count have come or TimeoutMs has passed.
  std::vector<TLoggedDatagram> Receive(size_t Count, int TimeoutMs) {
    // Returns as soon as Count datagrams are there, and fewer on a timeout, so callers check the
    // size. To show that nothing more comes, ask for one more than expected: the call then waits
    // out its whole time.
    std::vector<TLoggedDatagram> Datagrams;
    // One deadline covers the whole call. A fresh timeout for each datagram would let skipped ones
    // stretch the wait.
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (Datagrams.size() < Count) {
      const auto Left =
          std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now()).count();
      pollfd Fd{ReceiveFd, POLLIN, 0};
      // The check of Left comes first because a negative timeout makes poll wait for ever. A
      // timeout and a poll error both end the loop with what has come so far.
      if (Left <= 0 || poll(&Fd, 1, static_cast<int>(Left)) <= 0) break;
      // Larger than the largest UDP payload, so recvfrom cannot cut a datagram short.
      uint8_t Buffer[65536];
      sockaddr_in From{};
      socklen_t Size = sizeof From;
      const ssize_t Got = recvfrom(ReceiveFd, Buffer, sizeof Buffer, 0, reinterpret_cast<sockaddr*>(&From), &Size);
      // Only a negative result is an error; 0 is an empty datagram, which is kept as an empty
      // text.
      if (Got < 0) break;
      const std::string Ip = inet_ntoa(From.sin_addr);
      if (Ip == TSimLan::ControllerIp()) continue;
      Datagrams.push_back({Ip, ntohs(From.sin_port), ToHex(Buffer, static_cast<size_t>(Got))});
    }
    return Datagrams;
  }

  int GetSenderPort() const { return SenderPort; }

 private:
  // Host and HostPort are both in host byte order; the conversion to network order happens here
  // and nowhere else on the way out.
  static sockaddr_in Address(uint32_t Host, int HostPort) {
    sockaddr_in Result{};
    Result.sin_family = AF_INET;
    Result.sin_addr.s_addr = htonl(Host);
    Result.sin_port = htons(static_cast<uint16_t>(HostPort));
    return Result;
  }

  static bool Bind(int Fd, int HostPort) {
    // Bound to every local address, so that the receiving socket gets broadcasts as well as
    // datagrams sent to the controller itself.
    const sockaddr_in Local = Address(INADDR_ANY, HostPort);
    return bind(Fd, reinterpret_cast<const sockaddr*>(&Local), sizeof Local) == 0;
  }

  void SendTo(uint32_t Host, const std::string& Hex) {
    const std::vector<uint8_t> Bytes = FromHex(Hex);
    const sockaddr_in Target = Address(Host, kPort);
    const ssize_t Sent =
        sendto(SendFd, Bytes.data(), Bytes.size(), 0, reinterpret_cast<const sockaddr*>(&Target), sizeof Target);
    // Compared as signed numbers so that a failure, -1, differs from every size. An empty datagram
    // is sent too and returns 0.
    EXPECT_EQ(Sent, static_cast<ssize_t>(Bytes.size())) << "send of " << Hex;
  }

  int ReceiveFd = -1;
  int SendFd = -1;
  int SenderPort = 0;
};

// How long a test waits to be sure that no answer comes.
constexpr int kSilenceMs = 300;
// How long it waits for one that must come: more in a sanitized build, whose
// simulator answers slowly on a busy machine.
const int kReplyMs = static_cast<int>(ScaledTimeMs(2000));

TEST(SimLan, BroadcastScanGetsEverySocketsReplyFromItsAddressAndPort) {
  // Declared before the simulators and the peer, so it is destroyed after them and the network
  // outlives everything that uses it.
  TSimLan Lan(2);
  // The two simulators get their MAC in different notations, with dashes and with colons; both
  // must come out as the same plain bytes in the replies.
  auto Socket1 = Lan.StartSocket(1, {"--mac", "7A-76-19-0B-94-28", "--state", "0"});
  auto Socket2 = Lan.StartSocket(2, {"--mac", "7A:76:19:0B:94:29", "--state", "1"});
  Lan.EnterController();
  TTestPeer Peer;
  Peer.Broadcast(ScanRequest());

  const std::vector<TLoggedDatagram> Replies = Peer.Receive(2, kReplyMs);
  ASSERT_EQ(Replies.size(), 2u);
  // The replies may come in either order, so each is matched by its source. The set also catches
  // one socket answering twice: two replies would then give only one address.
  std::set<std::string> Sources;
  for (const TLoggedDatagram& Reply : Replies) {
    Sources.insert(Reply.SourceIp);
    EXPECT_EQ(Reply.SourcePort, kPort);
    if (Reply.SourceIp == Lan.SocketIp(1)) ExpectStatusReply(Reply.Hex, "7161", kMac1, "00");
    if (Reply.SourceIp == Lan.SocketIp(2)) ExpectStatusReply(Reply.Hex, "7161", kMac2, "01");
  }
  EXPECT_EQ(Sources, (std::set<std::string>{Lan.SocketIp(1), Lan.SocketIp(2)}));

  for (TSimSocket* Socket : {Socket1.get(), Socket2.get()}) {
    const std::vector<TLoggedDatagram> Logged = Socket->Received();
    ASSERT_EQ(Logged.size(), 1u);
    EXPECT_EQ(Logged[0].SourceIp, TSimLan::ControllerIp());
    EXPECT_EQ(Logged[0].SourcePort, Peer.GetSenderPort());
    EXPECT_EQ(Logged[0].Hex, ScanRequest());
  }
}

TEST(SimLan, SwitchExchangeByteForByte) {
  TSimLan Lan(1);
  auto Socket = Lan.StartSocket(1, {"--mac", "7A-76-19-0B-94-28"});
  const std::string Ip = Lan.SocketIp(1);
  Lan.EnterController();
  TTestPeer Peer;

  // Every datagram sent in this test must also stand in the list Sent at the end, in the same
  // order.
  Peer.Broadcast(DiscoverRequest(kMac2));
  EXPECT_TRUE(Peer.Receive(1, kSilenceMs).empty()) << "discover for another MAC answered";

  Peer.Broadcast(DiscoverRequest(kMac1));
  std::vector<TLoggedDatagram> Replies = Peer.Receive(1, kReplyMs);
  ASSERT_EQ(Replies.size(), 1u);
  EXPECT_EQ(Replies[0].SourceIp, Ip);
  EXPECT_EQ(Replies[0].SourcePort, kPort);
  ExpectStatusReply(Replies[0].Hex, "7167", kMac1, "00");

  Peer.Send(Ip, ControlRequest(kMac1, "01"));
  EXPECT_TRUE(Peer.Receive(1, kSilenceMs).empty()) << "control before subscribe answered";

  Peer.Send(Ip, SubscribeRequest(kMac1));
  Replies = Peer.Receive(1, kReplyMs);
  ASSERT_EQ(Replies.size(), 1u);
  // State 00 here also shows that the unanswered control request above did not switch the relay.
  EXPECT_EQ(Replies[0].Hex, SubscribeReply(kMac1, "00"));

  // The state follows each control request: on, off, and non-zero as on.
  for (const auto& [Sent, State] : {std::pair<std::string, std::string>{"01", "01"}, {"00", "00"}, {"07", "01"}}) {
    // One control request brings two datagrams, in this order: the answer "6463" and the notice
    // "7366". Both carry the resulting state, not the byte sent: 07 comes back as 01.
    Peer.Send(Ip, ControlRequest(kMac1, Sent));
    Replies = Peer.Receive(2, kReplyMs);
    ASSERT_EQ(Replies.size(), 2u) << "control " << Sent;
    EXPECT_EQ(Replies[0].Hex, StateReply("6463", kMac1, State));
    EXPECT_EQ(Replies[1].Hex, StateReply("7366", kMac1, State));
    EXPECT_EQ(Replies[1].SourcePort, kPort);
  }

  Peer.Broadcast(ScanRequest());
  Replies = Peer.Receive(1, kReplyMs);
  ASSERT_EQ(Replies.size(), 1u);
  ExpectStatusReply(Replies[0].Hex, "7161", kMac1, "01");

  // All eight requests, including the two that got no answer: the simulator logs what it receives
  // whether or not it acts on it.
  const std::vector<std::string> Sent{
      DiscoverRequest(kMac2),      DiscoverRequest(kMac1),      ControlRequest(kMac1, "01"), SubscribeRequest(kMac1),
      ControlRequest(kMac1, "01"), ControlRequest(kMac1, "00"), ControlRequest(kMac1, "07"), ScanRequest()};
  const std::vector<TLoggedDatagram> Logged = Socket->Received();
  ASSERT_EQ(Logged.size(), Sent.size());
  for (size_t I = 0; I < Sent.size(); ++I) EXPECT_EQ(Logged[I].Hex, Sent[I]) << "datagram " << I;
}

TEST(SimLan, TheButtonTogglesTheRelayAndNotifiesEverySubscriber) {
  TSimLan Lan(1);
  auto Socket = Lan.StartSocket(1, {"--state", "1"});
  const std::string Ip = Lan.SocketIp(1);
  Lan.EnterController();
  TTestPeer Peer;

  // Nobody has subscribed yet: the press is logged, and nothing is sent.
  ASSERT_TRUE(Socket->PressButton(kReplyMs));
  EXPECT_TRUE(Peer.Receive(1, kSilenceMs).empty());

  Peer.Send(Ip, SubscribeRequest(kMac1));
  ASSERT_EQ(Peer.Receive(1, kReplyMs).size(), 1u);
  // The relay starts at 1 and the press before the subscription already turned it to 0. The next
  // two presses therefore report 01 and then 00, and the scan below finds 00.
  for (const std::string State : {"01", "00"}) {
    ASSERT_TRUE(Socket->PressButton(kReplyMs));
    const std::vector<TLoggedDatagram> Notes = Peer.Receive(1, kReplyMs);
    ASSERT_EQ(Notes.size(), 1u) << "press to " << State;
    EXPECT_EQ(Notes[0].Hex, StateReply("7366", kMac1, State));
    EXPECT_EQ(Notes[0].SourceIp, Ip);
    EXPECT_EQ(Notes[0].SourcePort, kPort);
  }
  Peer.Broadcast(ScanRequest());
  const std::vector<TLoggedDatagram> Replies = Peer.Receive(1, kReplyMs);
  ASSERT_EQ(Replies.size(), 1u);
  ExpectStatusReply(Replies[0].Hex, "7161", kMac1, "00");
}

TEST(SimLan, NeverConfirmIgnoresControl) {
  TSimLan Lan(1);
  auto Socket = Lan.StartSocket(1, {"--never-confirm", "--state", "1"});
  const std::string Ip = Lan.SocketIp(1);
  Lan.EnterController();
  TTestPeer Peer;
  Peer.Send(Ip, SubscribeRequest(kMac1));
  ASSERT_EQ(Peer.Receive(1, kReplyMs).size(), 1u);

  // The subscription was answered, so the silence that follows comes from --never-confirm and not
  // from a missing subscription. The scan then shows that the relay kept its state 1.
  Peer.Send(Ip, ControlRequest(kMac1, "00"));
  EXPECT_TRUE(Peer.Receive(1, kSilenceMs).empty());
  Peer.Broadcast(ScanRequest());
  const std::vector<TLoggedDatagram> Replies = Peer.Receive(1, kReplyMs);
  ASSERT_EQ(Replies.size(), 1u);
  ExpectStatusReply(Replies[0].Hex, "7161", kMac1, "01");
}

// The first subscribe request is lost: until the next one the controller is
// no subscriber, and its control requests get no answer.
TEST(SimLan, LoseFirstSubscribeIgnoresTheFirstSubscribeOnly) {
  TSimLan Lan(1);
  auto Socket = Lan.StartSocket(1, {"--lose-first-subscribe", "--state", "0"});
  const std::string Ip = Lan.SocketIp(1);
  Lan.EnterController();
  TTestPeer Peer;
  Peer.Send(Ip, SubscribeRequest(kMac1));
  EXPECT_TRUE(Peer.Receive(1, kSilenceMs).empty()) << "the first subscribe request was answered";
  Peer.Send(Ip, ControlRequest(kMac1, "01"));
  EXPECT_TRUE(Peer.Receive(1, kSilenceMs).empty()) << "a control request of no subscriber was answered";
  Peer.Send(Ip, SubscribeRequest(kMac1));
  ASSERT_EQ(Peer.Receive(1, kReplyMs).size(), 1u);
  // The same request that was ignored before the second subscription; now both of its datagrams
  // must come.
  Peer.Send(Ip, ControlRequest(kMac1, "01"));
  const std::vector<TLoggedDatagram> Replies = Peer.Receive(2, kReplyMs);
  ASSERT_EQ(Replies.size(), 2u);
  EXPECT_EQ(Replies[0].Hex, StateReply("6463", kMac1, "01"));
}

struct TRelayCase {
  int LossPercent;
  int DelayMs;  // with no jitter
};

class RelayedLink : public testing::TestWithParam<TRelayCase> {};

// The relay on the controller's link drops datagrams by chance, in the share
// it is told, and holds back the others; it reports what it did.
TEST_P(RelayedLink, LosesAndDelaysTheDatagramsAsItIsTold) {
  constexpr int kRequests = 40;
  TSimLan Lan(1, TLossyLink{GetParam().LossPercent, GetParam().DelayMs, 0, 7});
  auto Socket = Lan.StartSocket(1, {"--state", "1"});
  Lan.EnterController();
  TTestPeer Peer;
  const auto Start = std::chrono::steady_clock::now();
  // The first request goes alone so that its round trip can be timed. The relay delays both
  // directions, so a delay of 60 ms means at least 120 ms. If the request or its reply was dropped
  // there is nothing to time.
  Peer.Send(Lan.SocketIp(1), ScanRequest());
  const std::vector<TLoggedDatagram> First = Peer.Receive(1, kReplyMs);
  if (!First.empty()) {
    EXPECT_GE(std::chrono::steady_clock::now() - Start, std::chrono::milliseconds(2 * GetParam().DelayMs));
  }
  // Counts from 1 because the first request is already sent, which makes forty in all.
  for (int I = 1; I < kRequests; ++I) Peer.Send(Lan.SocketIp(1), ScanRequest());
  // Asks for forty although only 39 requests were sent since the timed one, so the call normally
  // runs its full time, 1120 ms for a delay of 60, and collects late replies too.
  const size_t Replies = First.size() + Peer.Receive(kRequests, 1000 + 2 * GetParam().DelayMs).size();
  const std::string Report = Lan.StopRelay();
  // Index 0 counts the way from the controller to the LAN, index 1 the way back.
  unsigned long Passed[2] = {0, 0};
  unsigned long Dropped[2] = {0, 0};
  ASSERT_EQ(std::sscanf(Report.c_str(), "LossRelay: c>lan passed %lu dropped %lu, lan>c passed %lu dropped %lu",
                        &Passed[0], &Dropped[0], &Passed[1], &Dropped[1]),
            4)
      << Report;
  // The counts are followed along the path: each of the forty requests passed or was dropped, the
  // simulator logged those that passed, it answered each of them once, and the peer received the
  // answers that passed on the way back.
  EXPECT_EQ(Passed[0] + Dropped[0], static_cast<unsigned long>(kRequests)) << Report;
  EXPECT_EQ(Socket->Received().size(), Passed[0]) << Report;
  EXPECT_EQ(Passed[1] + Dropped[1], Passed[0]) << "every request that passed was answered; " << Report;
  EXPECT_EQ(Replies, Passed[1]) << Report;
  // A fair coin for each of forty datagrams: a share this far off would come
  // once in a hundred thousand runs (and the seed makes every run the same).
  const unsigned long Expected = static_cast<unsigned long>(kRequests * GetParam().LossPercent / 100);
  // For a loss of 50 percent, 40 * 50 / 100 = 20 drops are expected, so 6 to 34 are accepted.
  EXPECT_NEAR(static_cast<double>(Dropped[0]), static_cast<double>(Expected), 14.0) << Report;
}

INSTANTIATE_TEST_SUITE_P(Table, RelayedLink,
                         testing::Values(TRelayCase{0, 60}, TRelayCase{50, 20}, TRelayCase{100, 0}),
                         [](const testing::TestParamInfo<TRelayCase>& Info) {
                           return CaseName(Info.index, "loss " + std::to_string(Info.param.LossPercent) + " delay " +
                                                           std::to_string(Info.param.DelayMs));
                         });

TEST(SimLan, NoiseSurroundsEachReply) {
  TSimLan Lan(1);
  auto Socket = Lan.StartSocket(1, {"--noise"});
  Lan.EnterController();
  TTestPeer Peer;
  Peer.Broadcast(ScanRequest());

  // With --noise one scan brings four datagrams: the reply, a copy of it from another port, one of
  // three bytes and one with an unknown command. They are sorted by their features, so their order
  // does not matter.
  const std::vector<TLoggedDatagram> Datagrams = Peer.Receive(4, kReplyMs);
  ASSERT_EQ(Datagrams.size(), 4u);
  int Short = 0, Unknown = 0, Copies = 0, Replies = 0;
  for (const TLoggedDatagram& Datagram : Datagrams) {
    // The size is tested first, so substr is reached only for a text long enough to hold a
    // command.
    const bool IsReply = Datagram.Hex.size() == 84 && Datagram.Hex.substr(8, 4) == "7161";
    // The port is looked at before the content because the copy looks like a reply in length and
    // command; only its source port tells it apart.
    if (Datagram.SourcePort != kPort) {
      Copies += IsReply;
    } else if (IsReply) {
      ++Replies;
    } else if (Datagram.Hex.size() == 6) {
      ++Short;
    } else if (Datagram.Hex.size() >= 12 && Datagram.Hex.substr(8, 4) != "7161") {
      ++Unknown;
    }
  }
  EXPECT_EQ(Short, 1);
  EXPECT_EQ(Unknown, 1);
  EXPECT_EQ(Copies, 1);
  EXPECT_EQ(Replies, 1);
}

// A device that claims every discovery: its reply carries its own MAC
// whatever MAC the request named; it still subscribes only for its own.
TEST(SimLan, AnswerAnyDiscoverRepliesWithItsOwnMac) {
  TSimLan Lan(1);
  auto Socket = Lan.StartSocket(1, {"--mac", "7A-76-19-0B-94-29", "--answer-any-discover"});
  const std::string Ip = Lan.SocketIp(1);
  Lan.EnterController();
  TTestPeer Peer;
  // The simulator has kMac2, so the first round names a foreign MAC and the second its own; both
  // must bring the same reply.
  for (const std::string& Named : {kMac1, kMac2}) {
    Peer.Broadcast(DiscoverRequest(Named));
    const std::vector<TLoggedDatagram> Replies = Peer.Receive(1, kReplyMs);
    ASSERT_EQ(Replies.size(), 1u) << "discover for " << Named;
    EXPECT_EQ(Replies[0].SourceIp, Ip);
    ExpectStatusReply(Replies[0].Hex, "7167", kMac2, "00");
  }
  Peer.Send(Ip, SubscribeRequest(kMac1));
  EXPECT_TRUE(Peer.Receive(1, kSilenceMs).empty()) << "subscribed for another MAC";
}

// A device that answers any discovery late with a scan reply of its own, and
// nothing else to a discovery that does not name it.
TEST(SimLan, ScanReplyOnDiscoverFollowsEveryDiscovery) {
  TSimLan Lan(1);
  auto Socket = Lan.StartSocket(1, {"--mac", "7A-76-19-0B-94-29", "--state", "1", "--scan-reply-on-discover"});
  Lan.EnterController();
  TTestPeer Peer;
  Peer.Broadcast(DiscoverRequest(kMac1));
  // Asks for two datagrams though one is expected, so the whole time is waited out and a discovery
  // reply beside the scan reply would be seen.
  std::vector<TLoggedDatagram> Replies = Peer.Receive(2, kSilenceMs);
  ASSERT_EQ(Replies.size(), 1u);
  ExpectStatusReply(Replies[0].Hex, "7161", kMac2, "01");

  Peer.Broadcast(DiscoverRequest(kMac2));
  Replies = Peer.Receive(2, kReplyMs);
  ASSERT_EQ(Replies.size(), 2u);
  ExpectStatusReply(Replies[0].Hex, "7167", kMac2, "01");
  ExpectStatusReply(Replies[1].Hex, "7161", kMac2, "01");
}

TEST(SimLan, DelayHoldsBackTheReply) {
  TSimLan Lan(1);
  auto Socket = Lan.StartSocket(1, {"--delay-ms", "400"});
  Lan.EnterController();
  TTestPeer Peer;
  // The clock is read before the request leaves, so the measured time covers the whole delay of
  // 400 ms.
  const auto Start = std::chrono::steady_clock::now();
  Peer.Broadcast(ScanRequest());
  ASSERT_EQ(Peer.Receive(1, kReplyMs).size(), 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - Start, std::chrono::milliseconds(400));
}

// Odd datagrams are logged, get no answer and do not stop the simulator.
TEST(SimLan, MalformedDatagramsAreLoggedAndIgnored) {
  TSimLan Lan(1);
  auto Socket = Lan.StartSocket(1);
  const std::string Ip = Lan.SocketIp(1);
  Lan.EnterController();
  TTestPeer Peer;
  // Each entry breaks one rule and keeps the rest where it can. The subscribe keeps its first 36
  // digits (header, MAC and filler, 18 bytes) and its full 30 bytes; only the order of the second
  // MAC is wrong. The last entry is 2000 bytes of FF.
  const std::vector<std::string> Odd{
      "",
      "68",
      "6864000671",                                          // a scan cut short
      "68640006716100",                                      // a scan one byte long
      "686400077161",                                        // a scan with a wrong length
      "000000067161",                                        // a scan without magic
      "686400127167" + kMac1 + "2020202020",                  // a discover cut short
      SubscribeRequest(kMac1).substr(0, 36) + kMac1 + kSpaces,  // a subscribe with the MAC not reversed
      ControlRequest(kMac1, "01") + "00",                     // a control one byte long
      std::string(4000, 'F'),
  };
  for (const std::string& Hex : Odd) Peer.Send(Ip, Hex);
  // One silence after all of them is enough: an answer to any of the odd datagrams would show up
  // here.
  EXPECT_TRUE(Peer.Receive(1, kSilenceMs).empty());

  // A proper request afterwards shows that the simulator still runs and answers; it is also the
  // one extra entry in the log.
  Peer.Send(Ip, ScanRequest());
  ASSERT_EQ(Peer.Receive(1, kReplyMs).size(), 1u);
  const std::vector<TLoggedDatagram> Logged = Socket->Received();
  ASSERT_EQ(Logged.size(), Odd.size() + 1);
  for (size_t I = 0; I < Odd.size(); ++I) EXPECT_EQ(Logged[I].Hex, Odd[I]) << "datagram " << I;
  EXPECT_EQ(Socket->Kill(), 0);
}

TEST(SimLan, ProcessesRunInTheControllerNamespace) {
  TSimLan Lan(1);
  // This test does not call EnterController: the commands run in the controller namespace while
  // the test itself stays outside.
  const TRunResult Address = Lan.RunInController({"/bin/sh", "-c", "ip -4 -o addr show dev eth0"}, 5000);
  EXPECT_EQ(Address.ExitStatus, 0) << Address.Stderr;
  EXPECT_NE(Address.Stdout.find("192.0.2.1/24"), std::string::npos) << Address.Stdout;

  const TRunResult Streams = Lan.RunInController({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, 5000);
  EXPECT_EQ(Streams.Stdout, "out\n");
  EXPECT_EQ(Streams.Stderr, "err\n");
  EXPECT_EQ(Streams.ExitStatus, 3);
  EXPECT_FALSE(Streams.TimedOut);

  // The limit of 200 ms must end the call long before the ten seconds of the sleep are over.
  const TRunResult Slow = Lan.RunInController({"/bin/sleep", "10"}, 200);
  EXPECT_TRUE(Slow.TimedOut);
  EXPECT_LT(Slow.ElapsedMs, 2000);

  // With exec the sleep takes the place of the shell and keeps its process id, so the signal below
  // reaches the sleep itself and leaves no child behind.
  auto Server = Lan.SpawnInController({"/bin/sh", "-c", "echo listening; exec sleep 10"});
  EXPECT_TRUE(Server->WaitForStdout("listening", 5000));
  Server->Signal(SIGTERM);
  const TRunResult Stopped = Server->Wait(5000);
  EXPECT_FALSE(Stopped.TimedOut);
  EXPECT_EQ(Stopped.Stdout, "listening\n");

  // A program that cannot be started is reported by an exception, not by an exit status.
  EXPECT_THROW(Lan.RunInController({"/nonexistent/program"}, 1000), std::runtime_error);
}

std::string Namespaces() {
  TProcess List("", {"/bin/sh", "-c", "ip netns list"});
  return List.Wait(5000).Stdout;
}

TEST(SimLan, LeavesNoNamespaceBehind) {
  ASSERT_TRUE(IsInRootNetNamespace());
  ASSERT_FALSE(IsInSimulatedLan());
  // Lives outside the block because it is needed to look for leftovers once the LAN is gone.
  std::string Prefix;
  {
    TSimLan Lan(2);
    Prefix = Lan.Prefix();
    auto Socket = Lan.StartSocket(2);
    Lan.EnterController();
    EXPECT_FALSE(IsInRootNetNamespace());
    EXPECT_TRUE(IsInSimulatedLan());
    // Shows that the search finds a namespace while the LAN exists; without this the search after
    // the block could succeed for the wrong reason.
    EXPECT_NE(Namespaces().find(Prefix + "-s2"), std::string::npos);
  }
  EXPECT_TRUE(IsInRootNetNamespace());
  EXPECT_FALSE(IsInSimulatedLan());
  // The dash ends the prefix, so that a LAN of another test whose name merely begins the same,
  // such as "n10" beside "n1", is not taken for this one.
  EXPECT_EQ(Namespaces().find(Prefix + "-"), std::string::npos) << Namespaces();
}

// A LAN whose owner died without removing it goes when the next one is made.
TEST(SimLan, RemovesTheLanOfADeadOwner) {
  // The owner lives while its LAN is made: other tests may clear away stale
  // LANs at any time.
  TProcess Owner("", {"/bin/sleep", "30"});
  // The name carries the owner's process id: an owner with id 1234 gives "vl1234n0". It has to
  // keep the form that TSimLan looks for when it clears stale LANs.
  const std::string Stale = "vl" + std::to_string(Owner.Pid()) + "n0";
  const TRunResult Up =
      TProcess("", {"/bin/bash", SourceDir() + "/tests/lan/simlan", "up", Stale, "1"}).Wait(30000);
  ASSERT_EQ(Up.ExitStatus, 0) << Up.Stderr;
  ASSERT_NE(Namespaces().find(Stale + "-lan"), std::string::npos);
  Owner.Signal(SIGKILL);
  // Waiting reaps the killed process. Until then its id still exists in the process table, and the
  // owner could pass for alive.
  Owner.Wait(5000);

  // Making this LAN is the step under test: its constructor has to remove the stale one.
  TSimLan Lan(1);
  EXPECT_EQ(Namespaces().find(Stale + "-"), std::string::npos) << Namespaces();
}

}  // namespace
