// The HTTP mode's list of every socket (/sockets) and one socket's state
// (/state/MAC), on a simulated LAN of five sockets: one answers half a second
// late, one sends short junk datagrams before each scan reply. Requests go to
// 127.0.0.1 in the controller namespace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/http_mode.h"
#include "tests/support/load_test.h"
#include "tests/support/sim_lan.h"

namespace {

constexpr int32_t kListenPort = 8080;
constexpr int kSockets = 5;
constexpr int kSlow = 2;  // answers 0.5 s late
constexpr int kJunk = 4;  // short datagrams before each scan reply
const std::string kAbsentMac = "11-22-33-44-55-66";

// The MAC text of simulated socket Index (1 to 5).
std::string MacOf(int Index) {
  char Text[32];
  std::snprintf(Text, sizeof Text, "7A-76-19-0B-94-%02X", 0x27 + Index);
  return Text;
}

std::string Fields(const std::string& Ip, const std::string& Mac, bool On) {
  return "\"ip\": \"" + Ip + "\", \"mac\": \"" + Mac + "\", \"state\": \"" + (On ? "on" : "off") + "\"";
}

class HttpSocketsTest : public testing::Test {
 protected:
  void SetUp() override {
    Lan = std::make_unique<TSimLan>(kSockets);
    Lan->EnterController();
    // Started in reverse order, so that the order of the list is not that of
    // their start.
    for (int I = kSockets; I >= 1; --I) {
      std::vector<std::string> Options{"--mac", MacOf(I), "--state", I % 2 == 1 ? "1" : "0"};
      if (I == kSlow) Options.insert(Options.end(), {"--delay-ms", "500"});
      if (I == kJunk) Options.push_back("--junk");
      Sockets.push_back(Lan->StartSocket(I, Options));
    }
  }

  void TearDown() override {
    Sockets.clear();
    Lan.reset();
  }

  // The state answer of socket Index.
  std::string StateOf(int Index, bool On) const {
    return "{\"result\": true, " + Fields(Lan->SocketIp(Index), MacOf(Index), On) + "}";
  }

  std::unique_ptr<TSimLan> Lan;
  std::vector<std::unique_ptr<TSimSocket>> Sockets;
};

// The whole list, once each socket, in address order, the slow one and the
// one with junk among them; with -t 1 the window is cut to a second.
TEST_F(HttpSocketsTest, ListsEverySocketOnceInAddressOrder) {
  std::string Expected = "{\"result\": true, \"sockets\": [";
  std::string Lines;
  for (int I = 1; I <= kSockets; ++I) {
    if (I > 1) Expected += ", ";
    Expected += "{" + Fields(Lan->SocketIp(I), MacOf(I), I % 2 == 1) + "}";
    Lines += "Scanned WiFi Socket: " + Lan->SocketIp(I) + ", " + MacOf(I) + ", " + (I % 2 == 1 ? "on" : "off") + "\n";
  }
  Expected += "]}";
  for (const int32_t Timeout : {15, 1}) {
    auto Server = StartHttpMode(*Lan, kListenPort, {"-t", std::to_string(Timeout)});
    const auto Start = std::chrono::steady_clock::now();
    const THttpReply Reply = HttpRequest(kListenPort, "GET", "/sockets?x=1");
    const int64_t Elapsed = MillisecondsSince(Start);
    EXPECT_EQ(Reply.Status, 200) << "-t " << Timeout;
    EXPECT_EQ(Reply.Header("Content-Type"), "application/json") << "-t " << Timeout;
    EXPECT_EQ(Reply.Body, Expected) << "-t " << Timeout;
    EXPECT_GE(Elapsed, std::min(1500, Timeout * 1000) - 50) << "-t " << Timeout << ": the window was cut short";
    EXPECT_LT(Elapsed, std::min(1500, Timeout * 1000) + ScaledTimeMs(500)) << "-t " << Timeout;
    // The pages show the first socket of the list.
    EXPECT_THAT(HttpRequest(kListenPort, "GET", "/mac").Body, testing::HasSubstr("\"" + MacOf(1) + "\""));
    EXPECT_TRUE(Server->WaitForStdout(Lines, 2000)) << Server->Stdout();
    EndHttpModeCleanly(*Server);
  }
}

TEST_F(HttpSocketsTest, NoSocketGivesAnEmptyList) {
  Sockets.clear();
  auto Server = StartHttpMode(*Lan, kListenPort, {"-q"});
  const THttpReply Reply = HttpRequest(kListenPort, "GET", "/sockets");
  EXPECT_EQ(Reply.Body, "{\"result\": true, \"sockets\": []}");
  EXPECT_EQ(Reply.Header("Content-Type"), "application/json");
  EndHttpModeCleanly(*Server);
  EXPECT_EQ(Server->Stdout(), "") << "quiet";
}

// Each socket's state follows its relay through /on and /off, whatever the
// MAC text's form; the pages then show that socket.
TEST_F(HttpSocketsTest, TheStateOfEachSocketFollowsItsRelay) {
  auto Server = StartHttpMode(*Lan, kListenPort, {"-q", "-t", "5"});
  for (int I = 1; I <= kSockets; ++I) {
    std::string Lower = MacOf(I);
    for (char& C : Lower) C = C == '-' ? ':' : static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
    EXPECT_EQ(HttpRequest(kListenPort, "GET", "/on/" + MacOf(I)).Body, "{\"result\": true}") << I;
    const THttpReply On = HttpRequest(kListenPort, "GET", "/state/" + MacOf(I));
    EXPECT_EQ(On.Body, StateOf(I, true)) << I;
    EXPECT_EQ(On.Header("Content-Type"), "application/json") << I;
    EXPECT_THAT(HttpRequest(kListenPort, "GET", "/mac").Body, testing::HasSubstr("\"" + MacOf(I) + "\"")) << I;
    EXPECT_EQ(HttpRequest(kListenPort, "GET", "/off/" + MacOf(I)).Body, "{\"result\": true}") << I;
    EXPECT_EQ(HttpRequest(kListenPort, "GET", "/state/" + Lower).Body, StateOf(I, false)) << I;
  }
  EndHttpModeCleanly(*Server);
}

// A socket that does not answer: {"result": false} after -t, and nothing
// of the other sockets' replies.
TEST_F(HttpSocketsTest, AnUnpluggedSocketIsFalseAfterTheTimeout) {
  auto Server = StartHttpMode(*Lan, kListenPort, {"-t", "2"});
  const auto Start = std::chrono::steady_clock::now();
  const THttpReply Reply = HttpRequest(kListenPort, "GET", "/state/" + kAbsentMac);
  const int64_t Elapsed = MillisecondsSince(Start);
  EXPECT_EQ(Reply.Body, "{\"result\": false}");
  EXPECT_GE(Elapsed, 2000);
  EXPECT_LT(Elapsed, ScaledTimeMs(3000));
  // The socket that did answer is still read at once after it.
  EXPECT_EQ(HttpRequest(kListenPort, "GET", "/state/" + MacOf(1)).Body, StateOf(1, true));
  EndHttpModeCleanly(*Server);
  EXPECT_THAT(Server->Stdout(), testing::Not(testing::HasSubstr(kAbsentMac)));
}

// Both routes need the credentials of -a, as every route does.
TEST_F(HttpSocketsTest, BothRoutesNeedTheCredentials) {
  // Every page needs them too: the listening line tells the start.
  auto Server = Lan->SpawnInController({VoloCtlPath(), "-l", std::to_string(kListenPort), "-t", "3", "-a", "guest:secret"});
  ASSERT_TRUE(Server->WaitForStdout("http://localhost:8080/\n", 10000)) << Server->Stdout();
  for (const std::string& Path : {std::string("/sockets"), "/state/" + MacOf(1)}) {
    const THttpReply None = HttpRequest(kListenPort, "GET", Path);
    EXPECT_EQ(None.Status, 401) << Path;
    EXPECT_EQ(None.Header("WWW-Authenticate"), "Basic realm=\"VoloCtl\"") << Path;
    EXPECT_EQ(HttpRequest(kListenPort, "GET", Path, BasicAuthHeader("guest", "wrong")).Status, 401) << Path;
    const THttpReply Right = HttpRequest(kListenPort, "GET", Path, BasicAuthHeader("guest", "secret"));
    EXPECT_EQ(Right.Status, 200) << Path;
    EXPECT_THAT(Right.Body, testing::StartsWith("{\"result\": true, ")) << Path;
  }
  EndHttpModeCleanly(*Server);
}

// The two routes match their exact paths only; a /state whose MAC text is
// not six hexadecimal pairs is answered at once and sends nothing.
struct RouteCase {
  std::string Name;
  std::string Target;
  std::string Answer;  // "help": the help page
};

void PrintTo(const RouteCase& Case, std::ostream* Out) { *Out << Case.Name; }

class HttpSocketsRoutes : public testing::TestWithParam<RouteCase> {
 protected:
  static void SetUpTestSuite() {
    Lan = new TSimLan(1);
    Lan->EnterController();
    Server = StartHttpMode(*Lan, kListenPort, {"-q", "-t", "1"}).release();
    Help = HttpRequest(kListenPort, "GET", "/help").Body;
  }
  static void TearDownTestSuite() {
    EndHttpModeCleanly(*Server);
    delete Server;
    delete Lan;
  }

  static TSimLan* Lan;
  static TProcess* Server;
  static std::string Help;
};

TSimLan* HttpSocketsRoutes::Lan = nullptr;
TProcess* HttpSocketsRoutes::Server = nullptr;
std::string HttpSocketsRoutes::Help;

TEST_P(HttpSocketsRoutes, AnswerAtOnce) {
  const auto Start = std::chrono::steady_clock::now();
  const THttpReply Reply = HttpRequest(kListenPort, "GET", GetParam().Target);
  EXPECT_EQ(Reply.Status, 200);
  EXPECT_EQ(Reply.Body, GetParam().Answer == "help" ? Help : GetParam().Answer);
  EXPECT_LT(MillisecondsSince(Start), ScaledTimeMs(500)) << "it waited for a command";
}

INSTANTIATE_TEST_SUITE_P(
    Table, HttpSocketsRoutes,
    testing::Values(RouteCase{"StateWithoutMac", "/state/", "Invalid MacAddress!"},
                    RouteCase{"StateWithWord", "/state/nomac", "Invalid MacAddress!"},
                    RouteCase{"StateWithNonHexDigit", "/state/7A-76-19-0B-94-2G", "Invalid MacAddress!"},
                    RouteCase{"StateWithSevenPairs", "/state/7A-76-19-0B-94-28-01", "Invalid MacAddress!"},
                    RouteCase{"StateWithDots", "/state/7A.76.19.0B.94.28", "Invalid MacAddress!"},
                    RouteCase{"StateAlone", "/state", "help"},
                    RouteCase{"StateWithTwoPieces", "/state/7A-76-19-0B-94-28/x", "help"},
                    RouteCase{"SocketsWithSlash", "/sockets/", "help"},
                    RouteCase{"SocketsInsideAPath", "/x/sockets", "help"},
                    RouteCase{"SocketsCapitalised", "/Sockets", "help"}),
    [](const testing::TestParamInfo<RouteCase>& Info) { return Info.param.Name; });

// A big LAN: 500 sockets, fifty behind each of ten addresses, whose scan
// replies come in bursts. Every list is complete, request after request.
TEST(HttpSocketsOnABigLan, FiveHundredSocketsAreListedCompleteEveryTime) {
  constexpr int kAddresses = 10;
  constexpr int kEach = 50;
  TSimLan Lan(kAddresses);
  Lan.EnterController();
  std::vector<std::unique_ptr<TSimSocket>> Sockets;
  for (int I = 1; I <= kAddresses; ++I) {
    char Mac[32];
    std::snprintf(Mac, sizeof Mac, "7A-76-19-0B-%02X-00", I);
    Sockets.push_back(Lan.StartSocket(I, {"--mac", Mac, "--sockets", std::to_string(kEach)}));
  }
  const int32_t Port = FindFreePort();
  auto Server = StartHttpMode(Lan, Port, {"-q"});
  const int64_t Requests = ScaledCount(10);
  int64_t Complete = 0;
  for (int64_t Request = 0; Request < Requests; ++Request) {
    const THttpReply Reply = SendRaw(Port, BuildRequest("GET", "/sockets"), static_cast<uint32_t>(ScaledTimeMs(20000)));
    int Listed = 0;
    for (std::size_t At = Reply.Body.find("\"mac\""); At != std::string::npos; At = Reply.Body.find("\"mac\"", At + 1)) {
      ++Listed;
    }
    EXPECT_EQ(Listed, kAddresses * kEach) << "request " << Request;
    Complete += Listed == kAddresses * kEach;
  }
  Figure("/sockets complete with 500 sockets", std::to_string(Complete) + " of " + std::to_string(Requests));
  EndHttpModeCleanly(*Server);
}

}  // namespace
