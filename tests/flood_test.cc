// Floods on the simulated LAN: 100,000 datagrams of every kind, from the
// sockets' port and from other ports, into a scan session, a switch session
// and the HTTP mode; a thousand connections at once, and three thousand that
// each send most of a 64 KB body, against the HTTP mode; and SIGTERM while
// clients keep sending requests. Nothing may crash or stall, and the right
// answer must come through afterwards. Sanitized runs send a tenth of the load.
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/mac_address.h"
#include "protocol/packet.h"
#include "protocol/session.h"
#include "tests/support/flood.h"
#include "tests/support/http_client.h"
#include "tests/support/http_mode.h"
#include "tests/support/load_test.h"
#include "tests/support/session_recorder.h"
#include "tests/support/sim_lan.h"

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

constexpr uint16_t kPort = kFloodTargetPort;
constexpr int32_t kListenPort = 8080;
const std::string kMac = "7A-76-19-0B-94-28";
const std::string kOtherMac = "7A-76-19-0B-94-29";
constexpr int64_t kFloodSize = 100000;
// The flood comes from the second socket namespace, where no simulator runs.
constexpr int kFloodSocket = 2;

class FloodTest : public TSessionLanTest {
 protected:
  // Floods the controller's port with Plan, then sends Marker from the
  // sockets' port of socket MarkerSocket until Recorder has its event, which
  // proves that the receiver has worked through everything before it.
  // Reports the figures.
  void FloodThenMark(const TFloodPlan& Plan, TSessionRecorder& Recorder, const std::vector<uint8_t>& Marker,
                     const std::string& MarkerEvent, const std::string& Name, int MarkerSocket = kFloodSocket) {
    const TUdpCounters Before = ReadUdpCounters();
    const TFloodResult Flood = SendFlood(Lan->SocketNamespace(kFloodSocket), Plan);
    const TClock::time_point FloodEnd = TClock::now();
    bool Marked = false;
    while (!Marked && MillisecondsSince(FloodEnd) < ScaledTimeMs(3000)) {
      SendOne(Lan->SocketNamespace(MarkerSocket), kPort, Marker);
      Marked = Recorder.WaitFor(MarkerEvent, 50);
    }
    const int64_t DrainMs = MillisecondsSince(FloodEnd);
    const TUdpCounters After = ReadUdpCounters();
    EXPECT_TRUE(Marked) << "the receiver has not caught up " << DrainMs << " ms after the flood";
    EXPECT_EQ(Flood.Sent, static_cast<int64_t>(Plan.Datagrams().size()));
    Figure(Name + " datagrams sent", std::to_string(Flood.Sent) + " in " + std::to_string(Flood.Milliseconds) + " ms");
    Figure(Name + " datagrams received by the controller",
           std::to_string(After.InDatagrams - Before.InDatagrams) + ", dropped for a full buffer " +
               std::to_string(After.RcvbufErrors - Before.RcvbufErrors));
    Figure(Name + " caught up after the flood in", std::to_string(DrainMs) + " ms");
  }
};

TEST_F(FloodTest, AScanSessionSurvivesTheFloodAndStillReportsTheSocket) {
  auto Socket = Lan->StartSocket(1, {"--mac", kMac, "--state", "1"});
  const std::string Real = "scanned " + Lan->SocketIp(1) + " " + kMac + " 1";
  TSessionRecorder Recorder;
  auto* Session = new TSocketSession(kPort);
  Recorder.Wire(Session);
  Session->Start();
  ASSERT_TRUE(Recorder.WaitFor(Real, 2000));

  // A discover reply from the sockets' port would set Host; every other reply may come.
  const TFloodPlan Plan(ScaledCount(kFloodSize), {kScanOpcode, kSubscribeOpcode, kControlOpcode, kStateOpcode}, 1);
  const std::vector<uint8_t> Marker = WithMac({'h', 'd', 0, 14, 'q', 'a', 0}, {0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A});
  const std::string MarkerEvent = "scanned " + Lan->SocketIp(kFloodSocket) + " 5A-5A-5A-5A-5A-5A 90";
  FloodThenMark(Plan, Recorder, Marker, MarkerEvent, "scan session");

  const std::vector<std::string> Events = Recorder.Take();
  Figure("scan session handler calls during the flood", std::to_string(Events.size()));
  const std::vector<std::string> Wrong =
      Unexplained(Events, Plan.PossibleEvents(Lan->SocketIp(kFloodSocket), ""), {Real, MarkerEvent});
  EXPECT_THAT(Wrong, testing::IsEmpty()) << "events that no datagram from the sockets' port explains";
  // The next scan round still finds the socket.
  EXPECT_TRUE(Recorder.WaitFor(Real, ScaledTimeMs(2500)));
  StopAndWait(Session);
}

TEST_F(FloodTest, ASwitchSessionSurvivesTheFloodAndStillSwitchesTheSocket) {
  auto Socket = Lan->StartSocket(1, {"--mac", kMac, "--state", "0"});
  const std::string Host = Lan->SocketIp(1);
  TSessionRecorder Recorder;
  auto* Session = new TSocketSession(kMac, kPort);
  Recorder.Wire(Session);
  Session->Start();
  ASSERT_TRUE(Recorder.WaitFor("discovered " + Host, 2000));

  // A discover reply from the sockets' port would take the session elsewhere.
  const TFloodPlan Plan(ScaledCount(kFloodSize), {kScanOpcode, kSubscribeOpcode, kControlOpcode, kStateOpcode}, 2);
  // A state notification whose state byte, the last, is 0x5A.
  std::vector<uint8_t> Marker = WithMac({'h', 'd', 0, 23, 's', 'f'}, {0x3C, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A});
  Marker.resize(23, 0x5A);
  const std::string MarkerEvent = "state " + Host + " 90";
  // From the switched socket: a state notification from another host is not taken.
  FloodThenMark(Plan, Recorder, Marker, MarkerEvent, "switch session", 1);

  const std::vector<std::string> Events = Recorder.Take();
  Figure("switch session handler calls during the flood", std::to_string(Events.size()));
  const std::vector<std::string> Wrong = Unexplained(Events, Plan.PossibleEvents(Lan->SocketIp(kFloodSocket), Host),
                                                     {"discovered " + Host, "subscribed " + Host, MarkerEvent});
  EXPECT_THAT(Wrong, testing::IsEmpty()) << "events that no datagram from the sockets' port explains";
  EXPECT_EQ(Session->GetHost(), Host);

  Session->TurnOn();
  EXPECT_TRUE(Recorder.WaitFor("controlled " + Host + " 1", ScaledTimeMs(2000)));
  const std::vector<TLoggedDatagram> Received = Socket->Received();
  ASSERT_FALSE(Received.empty());
  EXPECT_EQ(Received.back().Hex,
            "686400176463"
            "7A76190B9428"
            "202020202020"
            "0000000001");
  StopAndWait(Session);
}

// Runs VoloCtl's HTTP mode in the controller namespace and asks it over HTTP
// from there.
class HttpFloodTest : public FloodTest {
 protected:
  static std::string ScanAnswer(const std::string& Ip, const std::string& Mac, const std::string& State) {
    return "{\"result\": true, \"ip\": \"" + Ip + "\", \"mac\": \"" + Mac + "\", \"state\": \"" + State + "\"}";
  }
};

TEST_F(HttpFloodTest, TheHttpModeServesThroughTheFloodAndAnswersRightAfterIt) {
  auto Socket = Lan->StartSocket(1, {"--mac", kMac, "--state", "0"});
  auto Server = StartHttpMode(*Lan, kListenPort, {"-q", "-t", "3"});
  // A switch for a socket that does not exist keeps a session listening for
  // the whole time-out: the flood hits it.
  THttpReply Flooded;
  std::thread Request([&] {
    try {
      Flooded =
          SendRaw(kListenPort, BuildRequest("GET", "/on/" + kOtherMac), static_cast<uint32_t>(ScaledTimeMs(15000)));
    } catch (const std::runtime_error&) {
      // no answer: checked below
    }
  });
  const TClock::time_point Start = TClock::now();
  // On a busy machine the session may take a few seconds to start; once its
  // discovery has begun, it listens for its whole time-out. (The port alone
  // tells nothing: the start-up scan's port is kept for a moment after it,
  // and may be let go before the switch's session comes.)
  auto Discovering = [&Socket] {
    for (const TLoggedDatagram& Datagram : Socket->Received()) {
      if (Datagram.Hex.starts_with("686400127167" "7A76190B9429")) return true;
    }
    return false;
  };
  while (!Discovering() && MillisecondsSince(Start) < ScaledTimeMs(10000)) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(Discovering()) << "the switch's discovery never began";
  EXPECT_TRUE(UdpPortBound(kPort)) << "no session is listening";

  // Replies that would answer the request (scan, discover, control) come only
  // from other ports.
  const TFloodPlan Plan(ScaledCount(kFloodSize), {kSubscribeOpcode, kStateOpcode}, 3);
  std::atomic<int> PagesServed{0};
  std::thread Pages([&] {
    try {
      for (int I = 0; I < 20; ++I) PagesServed += HttpRequest(kListenPort, "GET", "/help").Status == 200;
    } catch (const std::runtime_error&) {
      // refused: counted as not served
    }
  });
  const TUdpCounters Before = ReadUdpCounters();
  const TFloodResult Flood = SendFlood(Lan->SocketNamespace(kFloodSocket), Plan);
  const TUdpCounters After = ReadUdpCounters();
  Pages.join();
  Request.join();
  EXPECT_EQ(Flood.Sent, static_cast<int64_t>(Plan.Datagrams().size()));
  EXPECT_EQ(PagesServed.load(), 20);
  EXPECT_EQ(Flooded.Status, 200);
  EXPECT_EQ(Flooded.Body, "{\"result\": false}");
  Figure("HTTP mode datagrams sent", std::to_string(Flood.Sent) + " in " + std::to_string(Flood.Milliseconds) + " ms");
  Figure("HTTP mode datagrams received by the controller",
         std::to_string(After.InDatagrams - Before.InDatagrams) + ", dropped for a full buffer " +
             std::to_string(After.RcvbufErrors - Before.RcvbufErrors));

  const std::string Ip = Lan->SocketIp(1);
  EXPECT_EQ(HttpRequest(kListenPort, "GET", "/scan").Body, ScanAnswer(Ip, kMac, "off"));
  EXPECT_EQ(HttpRequest(kListenPort, "GET", "/on/" + kMac).Body, "{\"result\": true}");
  EXPECT_EQ(HttpRequest(kListenPort, "GET", "/scan").Body, ScanAnswer(Ip, kMac, "on"));
  EndHttpModeCleanly(*Server);
}

// A TCP connection to 127.0.0.1:Port that sends nothing; -1 when it cannot connect.
int IdleConnection(int32_t Port) {
  const int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Fd < 0) return -1;
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_port = htons(static_cast<uint16_t>(Port));
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0) {
    close(Fd);
    return -1;
  }
  return Fd;
}

// Raises the limit of open files to at least Count, where the hard limit allows.
void AllowOpenFiles(rlim_t Count) {
  rlimit Files{};
  getrlimit(RLIMIT_NOFILE, &Files);
  if (Files.rlim_cur < Count && Files.rlim_max >= Count) {
    Files.rlim_cur = Count;
    setrlimit(RLIMIT_NOFILE, &Files);
  }
}

TEST_F(HttpFloodTest, AThousandConnectionsAtOnceAreEachClosedOrAnsweredAndServiceGoesOn) {
  constexpr int kIdle = 1000;
  constexpr int kOversized = 20;
  constexpr int kGarbage = 20;
  constexpr int64_t kReadTimeoutMs = 5000;  // the server's: a request must arrive within it
  // The server holds every connection open at once; a low limit of open files
  // would make the test about the limit instead.
  AllowOpenFiles(4096);
  auto Socket = Lan->StartSocket(1, {"--mac", kMac, "--state", "0"});
  auto Server = StartHttpMode(*Lan, kListenPort, {"-q"});

  const TClock::time_point Opened = TClock::now();
  std::vector<int> Idle;
  for (int I = 0; I < kIdle; ++I) Idle.push_back(IdleConnection(kListenPort));
  EXPECT_THAT(Idle, testing::Not(testing::Contains(-1))) << "a connection was refused";

  // Request heads over the limit, and bytes that are no HTTP at all.
  std::vector<std::unique_ptr<THttpTestConnection>> Oversized;
  std::vector<std::unique_ptr<THttpTestConnection>> Garbage;
  const std::string Huge = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Fill: " + std::string(9000, 'a') + "\r\n\r\n";
  std::mt19937 Random(4);
  for (int I = 0; I < kOversized; ++I) {
    Oversized.push_back(std::make_unique<THttpTestConnection>(kListenPort));
    Oversized.back()->Send(Huge);
  }
  for (int I = 0; I < kGarbage; ++I) {
    std::string Bytes(200, '\0');
    for (char& C : Bytes) C = static_cast<char>(Random() & 0xFF);
    Garbage.push_back(std::make_unique<THttpTestConnection>(kListenPort));
    Garbage.back()->Send(Bytes + "\r\n\r\n");
  }

  // With all of them open, a normal request is still served at once.
  const TClock::time_point Asked = TClock::now();
  const THttpReply Normal = HttpRequest(kListenPort, "GET", "/help");
  const int64_t NormalMs = MillisecondsSince(Asked);
  EXPECT_EQ(Normal.Status, 200);
  EXPECT_LT(NormalMs, ScaledTimeMs(1000));

  int Answered431 = 0;
  for (auto& Connection : Oversized) {
    const THttpReply Reply = Connection->ReadReply(5000);
    EXPECT_TRUE(Reply.Closed);
    Answered431 += Reply.Status == 431;
  }
  EXPECT_EQ(Answered431, kOversized);
  int Answered400 = 0;
  for (auto& Connection : Garbage) {
    const THttpReply Reply = Connection->ReadReply(5000);
    EXPECT_TRUE(Reply.Closed) << "garbage must end with an answer and a close";
    EXPECT_TRUE(Reply.Status == 400 || !Reply.Complete) << Reply.StatusLine;
    Answered400 += Reply.Status == 400;
  }

  // The silent ones are closed once the read time-out has passed.
  int Closed = 0;
  std::vector<pollfd> Waiting;
  for (int Fd : Idle) {
    if (Fd >= 0) Waiting.push_back({Fd, POLLIN, 0});
  }
  const int64_t Deadline = kReadTimeoutMs + ScaledTimeMs(3000);
  while (!Waiting.empty() && MillisecondsSince(Opened) < Deadline) {
    if (poll(Waiting.data(), Waiting.size(), 100) <= 0) continue;
    std::vector<pollfd> Still;
    for (const pollfd& Entry : Waiting) {
      char Byte;
      if (Entry.revents != 0 && recv(Entry.fd, &Byte, 1, MSG_DONTWAIT) <= 0) {
        ++Closed;
      } else {
        Still.push_back({Entry.fd, POLLIN, 0});
      }
    }
    Waiting.swap(Still);
  }
  const int64_t ClosedAfterMs = MillisecondsSince(Opened);
  for (int Fd : Idle) {
    if (Fd >= 0) close(Fd);
  }
  EXPECT_EQ(Closed, kIdle) << "silent connections still open " << ClosedAfterMs << " ms after they were opened";
  EXPECT_EQ(HttpRequest(kListenPort, "GET", "/scan").Status, 200);

  Figure("connections opened at once", std::to_string(kIdle + kOversized + kGarbage));
  Figure("normal request served among them in", std::to_string(NormalMs) + " ms");
  Figure("silent connections closed by the server",
         std::to_string(Closed) + " of " + std::to_string(kIdle) + " within " + std::to_string(ClosedAfterMs) + " ms");
  Figure("oversized heads answered 431", std::to_string(Answered431) + " of " + std::to_string(kOversized));
  Figure("garbage answered 400", std::to_string(Answered400) + " of " + std::to_string(kGarbage));
  EndHttpModeCleanly(*Server);
}

// A field of /proc/PID/status in kB ("VmHWM", "VmRSS"); -1 when it cannot be read.
int64_t StatusKb(pid_t Pid, const std::string& Field) {
  std::ifstream Status("/proc/" + std::to_string(Pid) + "/status");
  std::string Line;
  while (std::getline(Status, Line)) {
    if (Line.rfind(Field + ":", 0) == 0) return std::stoll(Line.substr(Field.size() + 1));
  }
  return -1;
}

// The server keeps no body: connections that each send most of one cost it
// little memory, however many there are.
TEST_F(HttpFloodTest, ThreeThousandConnectionsSendingBodiesKeepMemoryBounded) {
  const int64_t Count = ScaledCount(3000);
  constexpr int64_t kBodySize = 64000;  // of the 64 KB the head announces
  constexpr int64_t kLimitKb = 64 * 1024;
  AllowOpenFiles(8192);
  auto Server = StartHttpMode(*Lan, kListenPort, {"-q"});
  const int64_t BeforeKb = StatusKb(Server->Pid(), "VmRSS");

  const std::string Head = "POST /scan HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 65536\r\n\r\n";
  const std::string Body(static_cast<std::size_t>(kBodySize), 'b');
  struct TSender {
    int Fd;
    std::size_t Sent;
  };
  std::vector<TSender> Senders;
  for (int64_t I = 0; I < Count; ++I) {
    const int Fd = IdleConnection(kListenPort);
    if (Fd < 0) break;
    Senders.push_back({Fd, 0});
  }
  EXPECT_EQ(static_cast<int64_t>(Senders.size()), Count) << "connections refused";
  // Every connection sends its head and body as fast as the server takes them.
  const std::string Bytes = Head + Body;
  const TClock::time_point Start = TClock::now();
  std::size_t Done = 0;
  while (Done < Senders.size() && MillisecondsSince(Start) < ScaledTimeMs(20000)) {
    Done = 0;
    for (TSender& Sender : Senders) {
      if (Sender.Sent < Bytes.size()) {
        const ssize_t Sent =
            send(Sender.Fd, Bytes.data() + Sender.Sent, Bytes.size() - Sender.Sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (Sent > 0) Sender.Sent += static_cast<std::size_t>(Sent);
        if (Sent < 0 && errno != EAGAIN) Sender.Sent = Bytes.size();  // closed by the server: counted below
      }
      Done += Sender.Sent == Bytes.size();
    }
    if (Done < Senders.size()) std::this_thread::sleep_for(1ms);
  }
  const int64_t SendMs = MillisecondsSince(Start);
  // Let the server read what still waits in the sockets' buffers.
  std::this_thread::sleep_for(std::chrono::milliseconds(ScaledTimeMs(1500)));
  const int64_t PeakKb = StatusKb(Server->Pid(), "VmHWM");
  const int64_t AfterKb = StatusKb(Server->Pid(), "VmRSS");
  EXPECT_EQ(Done, Senders.size()) << "not every body was taken in time";

  // Service goes on beside them, and after them.
  EXPECT_EQ(HttpRequest(kListenPort, "GET", "/help").Status, 200);
  for (const TSender& Sender : Senders) close(Sender.Fd);
  EXPECT_EQ(HttpRequest(kListenPort, "GET", "/mac").Status, 200);
  Figure("connections each sending a body of " + std::to_string(kBodySize) + " bytes",
         std::to_string(Senders.size()) + ", sent in " + std::to_string(SendMs) + " ms");
  auto MiB = [](int64_t Kb) {
    char Text[32];
    std::snprintf(Text, sizeof Text, "%.1f MiB", static_cast<double>(Kb) / 1024);
    return std::string(Text);
  };
  Figure("HTTP mode resident memory before them, at its peak, with them open",
         MiB(BeforeKb) + ", " + MiB(PeakKb) + ", " + MiB(AfterKb));
  // A sanitized build's own memory is no measure of the server's.
  if (!IsSanitizedRun()) {
    EXPECT_GT(PeakKb, 0);
    EXPECT_LE(PeakKb, kLimitKb) << "peak resident memory with the body flood";
  }
  EndHttpModeCleanly(*Server);
}

// SIGTERM while clients keep sending requests, each in two pieces, so that
// some are being read as the server goes: every round must end cleanly, with
// exit status 0 and no report on standard error (there a sanitized build
// reports a use after free or a race).
TEST_F(HttpFloodTest, SigtermWhileRequestsComeInEndsCleanlyEveryRound) {
  constexpr int32_t kClients = 14;
  const int64_t Rounds = IsSanitizedRun() ? 4 : 12;
  for (int64_t Round = 0; Round < Rounds; ++Round) {
    auto Server = StartHttpMode(*Lan, kListenPort, {"-q"});
    TPageLoad Load(kListenPort, kClients);
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + Round % 4 * 20));
    EndHttpModeCleanly(*Server);
    Load.Stop();
    EXPECT_GT(Load.Answered(), 0) << "round " << Round;
    if (HasFailure()) break;
  }
}

}  // namespace
