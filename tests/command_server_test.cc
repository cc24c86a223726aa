#include "http/command_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>

#include "http/pages.h"
#include "http/server/http_listener.h"
#include "tests/support/http_client.h"
#include "tests/support/test_names.h"
#include "tests/support/load_test.h"

namespace {

using namespace std::chrono_literals;
using TCall = std::pair<std::string, std::string>;  // MacAddress, Command
using TCalls = std::vector<TCall>;

const std::string kTitle = "command_server_test v1.0.0.0";
const std::string kTrue = "{\"result\": true}";
const std::string kFalse = "{\"result\": false}";
const std::string kMac = "12-34-56-78-9A-BC";

// The command's name in the calls recorded.
std::string NameOf(TSocketCommand::TKind Kind) {
  static const char* const kNames[] = {"scan", "sockets", "state", "on", "off"};
  return kNames[Kind];
}

// Stands in for the application: records every command and answers it as
// How says, later from another thread as a socket session would, or at once;
// it waits for the answer (or for the command to be over) up to Limit.
class TFakeApplication {
 public:
  // Twice: at once, then a failure and another answer.
  enum class TReply { kLater, kAtOnce, kNever, kThrow, kTwice };

  TReply How = TReply::kLater;
  std::chrono::milliseconds Delay = 50ms;
  std::chrono::milliseconds Limit = 10s;
  std::string Text = kTrue;
  std::atomic<bool> HoldFirst{false};  // the first command waits in OnCommand until Release
  std::atomic<bool> HoldAll{false};    // every command does

  void OnCommand(const TSocketCommand& Command, const std::shared_ptr<TCommandReply>& Reply) {
    bool Hold;
    {
      std::lock_guard<std::mutex> Lock(Mutex);
      Calls.emplace_back(Command.MacAddress, NameOf(Command.Kind));
      Hold = HoldAll || (HoldFirst && Calls.size() == 1);
    }
    Changed.notify_all();
    if (Hold) {
      std::unique_lock<std::mutex> Lock(Mutex);
      Changed.wait_for(Lock, 10s, [this] { return Released; });
    }
    switch (How) {
      case TReply::kLater: {
        std::lock_guard<std::mutex> Lock(Mutex);
        Replies.emplace_back([Reply, Delay = Delay, Text = Text] {
          std::this_thread::sleep_for(Delay);
          Reply->Answer(Text);
        });
        break;
      }
      case TReply::kAtOnce:
        Reply->Answer(Text);
        break;
      case TReply::kNever:
        break;
      case TReply::kThrow:
        throw std::runtime_error("cannot start the session");
      case TReply::kTwice:
        Reply->Answer(Text);
        Reply->Fail("failed after all");
        Reply->Answer(kFalse);
        break;
    }
    {
      std::lock_guard<std::mutex> Lock(Mutex);
      Last = Reply;
    }
    Reply->WaitOver(static_cast<uint32_t>(Limit.count()));
  }

  // Answers the last command again, after it has ended.
  void AnswerLast(const std::string& Late) {
    std::shared_ptr<TCommandReply> Reply;
    {
      std::lock_guard<std::mutex> Lock(Mutex);
      Reply = Last;
    }
    if (Reply) Reply->Answer(Late);
  }

  // Waits until Count calls have come (at most 3 s), then gives them all.
  TCalls WaitForCalls(std::size_t Count) {
    std::unique_lock<std::mutex> Lock(Mutex);
    Changed.wait_for(Lock, 3s, [&] { return Calls.size() >= Count; });
    return Calls;
  }

  void Release() {
    {
      std::lock_guard<std::mutex> Lock(Mutex);
      Released = true;
    }
    Changed.notify_all();
  }

  // Before the server goes: no reply thread may reach it afterwards.
  void JoinReplies() {
    std::vector<std::thread> Pending;
    {
      std::lock_guard<std::mutex> Lock(Mutex);
      Pending.swap(Replies);
    }
    for (std::thread& Reply : Pending) Reply.join();
  }

 private:
  std::mutex Mutex;
  std::condition_variable Changed;
  TCalls Calls;                      // protected by Mutex
  bool Released = false;             // protected by Mutex
  std::vector<std::thread> Replies;  // protected by Mutex
  std::shared_ptr<TCommandReply> Last;  // protected by Mutex
};

class CommandServer : public testing::Test {
 protected:
  // Starts a server on a free loopback port, OnCommand wired to App and the
  // pages to PageMac, with UserName and Password as its credentials unless
  // both are empty.
  void StartServer(bool WithCommand = true) {
    for (int32_t Attempt = 0; !Server; ++Attempt) {
      Port = FindFreePort();
      try {
        Server = new TCommandServer(Port, "127.0.0.1");
      } catch (const EIdHTTPServerError&) {
        if (Attempt == 4) throw;  // someone else keeps taking the ports
      }
    }
    if (WithCommand) {
      Server->OnCommand = [this](const TSocketCommand& Command, const std::shared_ptr<TCommandReply>& Reply) {
        App.OnCommand(Command, Reply);
      };
    }
    Server->PageMac = [this] {
      std::lock_guard<std::mutex> Lock(PageMacMutex);
      return PageMac;
    };
    if (!UserName.empty() || !Password.empty()) Server->SetCredentials(UserName, Password);
    Server->Start();
  }

  // Stops the server and waits until it has released itself.
  void StopServer() {
    App.JoinReplies();
    const std::shared_ptr<TEventObject> Done = Server->Done();
    Server->Stop();
    EXPECT_EQ(Done->WaitFor(10000), TWaitResult::kSignaled);
    Server = nullptr;
  }

  void TearDown() override {
    if (Server) StopServer();
  }

  THttpReply Get(const std::string& Target, const std::string& Headers = "") {
    return HttpRequest(Port, "GET", Target, Headers);
  }

  TFakeApplication App;
  std::mutex PageMacMutex;
  std::string PageMac;  // protected by PageMacMutex
  std::string UserName;
  std::string Password;
  TCommandServer* Server = nullptr;
  int32_t Port = 0;
};

// Routing: which answer and which commands each URI gets.

enum class TPage { kHelp, kMac, kText };

struct RouteCase {
  std::string Target;
  TPage Page;
  std::string Body;  // for TPage::kText
  TCalls Calls;
};

void PrintTo(const RouteCase& Case, std::ostream* Out) { *Out << Case.Target; }

class RouteTable : public CommandServer, public testing::WithParamInterface<RouteCase> {};

TEST_P(RouteTable, AnswersAndRaisesTheCommands) {
  const RouteCase& Case = GetParam();
  StartServer();
  const THttpReply Reply = Get(Case.Target);
  EXPECT_EQ(Reply.Status, 200);
  switch (Case.Page) {
    case TPage::kHelp:
      EXPECT_EQ(Reply.Body, HelpPage(kTitle, Port, ""));
      break;
    case TPage::kMac:
      EXPECT_EQ(Reply.Body, MacPage(kTitle, ""));
      break;
    case TPage::kText:
      EXPECT_EQ(Reply.Body, Case.Body);
      break;
  }
  EXPECT_EQ(App.WaitForCalls(Case.Calls.size()), Case.Calls);
}

const TCalls kNoCalls;
const TCalls kScanCalls = {{"", "scan"}};

INSTANTIATE_TEST_SUITE_P(
    Routes, RouteTable,
    testing::Values(RouteCase{"/", TPage::kHelp, "", kNoCalls}, RouteCase{"/favicon.ico", TPage::kHelp, "", kNoCalls},
                    RouteCase{"/help", TPage::kHelp, "", kNoCalls}, RouteCase{"/SCAN", TPage::kHelp, "", kNoCalls},
                    RouteCase{"/x/y", TPage::kHelp, "", kNoCalls}, RouteCase{"/mac", TPage::kMac, "", kNoCalls},
                    RouteCase{"/machine", TPage::kMac, "", kNoCalls}, RouteCase{"/scan/mac", TPage::kMac, "", kNoCalls},
                    RouteCase{"/on/mac", TPage::kMac, "", kNoCalls}, RouteCase{"/x/mac", TPage::kMac, "", kNoCalls},
                    RouteCase{"/scan?x=1", TPage::kText, kTrue, kScanCalls},
                    RouteCase{"/on/12-34-56-78-9A-BC/scan", TPage::kText, kTrue, kScanCalls},
                    RouteCase{"/on", TPage::kText, "Invalid MacAddress!", kNoCalls},
                    RouteCase{"/on/", TPage::kText, "Invalid MacAddress!", kNoCalls},
                    RouteCase{"/online", TPage::kText, "Invalid MacAddress!", kNoCalls},
                    RouteCase{"/off", TPage::kText, "Invalid MacAddress!", kNoCalls},
                    RouteCase{"/on/123456789ABC", TPage::kText, "Invalid MacAddress!", kNoCalls},
                    RouteCase{"/on/12:34:56:78:9A:BC", TPage::kText, kTrue, {{"12:34:56:78:9A:BC", "on"}}},
                    RouteCase{"/off/12-34-56-78-9A-BC/extra", TPage::kText, kTrue, {{"12-34-56-78-9A-BC", "off"}}},
                    RouteCase{"/on/12-34-56-78-9A-BC?off/", TPage::kText, kTrue, {{kMac, "on"}}},
                    // Names no command: no result, at once.
                    RouteCase{"/onx/12-34-56-78-9A-BC", TPage::kText, kFalse, kNoCalls},
                    RouteCase{"/sockets", TPage::kText, kTrue, {{"", "sockets"}}},
                    RouteCase{"/state/12-34-56-78-9a-bc", TPage::kText, kTrue, {{"12-34-56-78-9a-bc", "state"}}},
                    // Absolute targets are routed on their path.
                    RouteCase{"http://192.0.2.1:8080/on/12-34-56-78-9A-BC", TPage::kText, kTrue, {{kMac, "on"}}},
                    RouteCase{"http://scanner/", TPage::kHelp, "", kNoCalls},
                    RouteCase{"HTTPS://online:8080?/scan", TPage::kHelp, "", kNoCalls}),
    [](const auto& Info) { return CaseName(Info.index, Info.param.Target); });

// Authentication.

struct AuthCase {
  std::string Name;
  std::string UserName;  // the server's credentials
  std::string Password;
  std::string Header;    // what the request carries
  int32_t Status;
};

void PrintTo(const AuthCase& Case, std::ostream* Out) { *Out << Case.Name; }

class AuthTable : public CommandServer, public testing::WithParamInterface<AuthCase> {};

TEST_P(AuthTable, LetsInOnlyTheConfiguredCredentials) {
  const AuthCase& Case = GetParam();
  UserName = Case.UserName;
  Password = Case.Password;
  StartServer();
  const THttpReply Reply = Get("/scan", Case.Header);
  EXPECT_EQ(Reply.Status, Case.Status);
  EXPECT_EQ(App.WaitForCalls(Case.Status == 200 ? 1 : 0).size(), Case.Status == 200 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Auth, AuthTable,
    testing::Values(AuthCase{"NoneSetNoneSent", "", "", "", 200},
                    AuthCase{"NoneSetUserSent", "", "", BasicAuthHeader("admin", ""), 401},
                    AuthCase{"NoneSetEmptySent", "", "", BasicAuthHeader("", ""), 200},
                    AuthCase{"Right", "admin", "s3cret", BasicAuthHeader("admin", "s3cret"), 200},
                    AuthCase{"RightLiteral", "Aladdin", "open sesame",
                             "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n", 200},
                    AuthCase{"WrongPassword", "admin", "s3cret", BasicAuthHeader("admin", "secret"), 401},
                    AuthCase{"UserInOtherCase", "admin", "s3cret", BasicAuthHeader("Admin", "s3cret"), 401},
                    AuthCase{"PasswordInOtherCase", "admin", "s3cret", BasicAuthHeader("admin", "S3CRET"), 401},
                    AuthCase{"Missing", "admin", "s3cret", "", 401},
                    AuthCase{"OtherScheme", "admin", "s3cret", "Authorization: Bearer YWRtaW46czNjcmV0\r\n", 401},
                    // Two headers are no credentials of their own: the request is malformed.
                    AuthCase{"RightThenWrong", "admin", "s3cret",
                             BasicAuthHeader("admin", "s3cret") + BasicAuthHeader("admin", "wrong"), 400},
                    AuthCase{"WrongThenRight", "admin", "s3cret",
                             BasicAuthHeader("admin", "wrong") + BasicAuthHeader("admin", "s3cret"), 400}),
    [](const testing::TestParamInfo<AuthCase>& Info) { return Info.param.Name; });

TEST_F(CommandServer, RefusalCarriesTheChallengeAndTheDefaultBody) {
  UserName = "admin";
  Password = "s3cret";
  StartServer();
  const THttpReply Reply = Get("/", BasicAuthHeader("admin", "wrong"));
  EXPECT_EQ(Reply.StatusLine, "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(Reply.Header("WWW-Authenticate"), "Basic realm=\"VoloCtl\"");
  EXPECT_EQ(Reply.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(Reply.Header("Content-Length"), "49");
  EXPECT_EQ(Reply.Header("Connection"), "close");
  EXPECT_EQ(Reply.Headers.size(), 5u);  // and Date
  EXPECT_EQ(Reply.Body, "<HTML><BODY><B>401 Unauthorized</B></BODY></HTML>");
}

// Pages.

TEST_F(CommandServer, PagesCarryTheMacAddressOnceKnown) {
  StartServer();
  for (const std::string& Stored : {std::string(), kMac}) {
    {
      std::lock_guard<std::mutex> Lock(PageMacMutex);
      PageMac = Stored;
    }
    const THttpReply Help = Get("/");
    EXPECT_EQ(Help.Body, HelpPage(kTitle, Port, Stored));
    EXPECT_EQ(Help.Header("Content-Type"), "text/html; charset=ISO-8859-1");
    const THttpReply MacPageReply = Get("/x/mac");
    EXPECT_EQ(MacPageReply.Body, MacPage(kTitle, Stored));
    EXPECT_EQ(MacPageReply.Header("Content-Type"), "text/html; charset=ISO-8859-1");
  }
}

// Commands: results and failures.

// What the application leaves unanswered is no result.
TEST_F(CommandServer, ACommandLeftWithoutAnAnswerIsFalse) {
  App.How = TFakeApplication::TReply::kNever;
  App.Limit = 300ms;
  StartServer();
  EXPECT_EQ(Get("/on/" + kMac).Body, kFalse);
  EXPECT_EQ(App.WaitForCalls(1), (TCalls{{kMac, "on"}}));
}

// The list and one state answer as JSON; the others as the pages do.
TEST_F(CommandServer, TheListAndOneStateAnswerAsJson) {
  App.How = TFakeApplication::TReply::kAtOnce;
  StartServer();
  EXPECT_EQ(Get("/sockets").Header("Content-Type"), "application/json");
  EXPECT_EQ(Get("/state/" + kMac).Header("Content-Type"), "application/json");
  EXPECT_EQ(Get("/scan").Header("Content-Type"), "text/html; charset=ISO-8859-1");
}

// Only a command's first answer counts: a later one, or one given after the
// command has ended, changes nothing.
TEST_F(CommandServer, OnlyTheFirstAnswerOfACommandCounts) {
  App.How = TFakeApplication::TReply::kTwice;
  StartServer();
  const THttpReply Reply = Get("/on/" + kMac);
  EXPECT_EQ(Reply.Status, 200);
  EXPECT_EQ(Reply.Body, kTrue);
  App.AnswerLast("{\"late\": 1}");
  EXPECT_EQ(Get("/off/" + kMac).Body, kTrue);
}

TEST_F(CommandServer, WithoutOnCommandACommandGetsAnEmpty200) {
  StartServer(false);
  for (const std::string& Target : {std::string("/scan"), "/on/" + kMac, std::string("/on")}) {
    const THttpReply Reply = Get(Target);
    EXPECT_EQ(Reply.Status, 200);
    EXPECT_EQ(Reply.Header("Content-Length"), "0");
    EXPECT_EQ(Reply.Body, "");
  }
}

TEST_F(CommandServer, AFailingOnCommandIs500) {
  App.How = TFakeApplication::TReply::kThrow;
  StartServer();
  const THttpReply Reply = Get("/off/" + kMac);
  EXPECT_EQ(Reply.Status, 500);
  EXPECT_EQ(Reply.Body, "cannot start the session");
  // The message may carry request text: it never goes out as markup.
  EXPECT_EQ(Reply.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(App.WaitForCalls(1), (TCalls{{kMac, "off"}}));
  // The next command is served.
  App.How = TFakeApplication::TReply::kAtOnce;
  EXPECT_EQ(Get("/scan").Body, kTrue);
}

TEST_F(CommandServer, HeadCarriesOutTheCommandWithoutABody) {
  StartServer();
  const THttpReply Reply = HttpRequest(Port, "HEAD", "/on/" + kMac);
  EXPECT_EQ(Reply.Status, 200);
  EXPECT_EQ(Reply.Header("Content-Length"), std::to_string(kTrue.size()));
  EXPECT_EQ(Reply.Body, "");
  EXPECT_EQ(App.WaitForCalls(1), (TCalls{{kMac, "on"}}));
}

TEST_F(CommandServer, PostIsServedAndPutIsNot) {
  StartServer();
  EXPECT_EQ(HttpRequest(Port, "POST", "/scan", "", "x=1").Body, kTrue);
  EXPECT_EQ(HttpRequest(Port, "PUT", "/scan").Status, 405);
  EXPECT_EQ(App.WaitForCalls(1), kScanCalls);
}

TEST_F(CommandServer, BadRequestsDoNotStopTheServer) {
  StartServer();
  EXPECT_EQ(SendRaw(Port, "GET /scan HTTP/1.1\r\nHost: h\r\nBad header\r\n\r\n").Status, 400);
  const THttpReply Oversize = Get("/", "X-Padding: " + std::string(9000, 'a') + "\r\n");
  EXPECT_TRUE(Oversize.Closed);
  if (Oversize.Complete) {
    EXPECT_EQ(Oversize.Status, 431);
  }
  EXPECT_EQ(App.WaitForCalls(0), kNoCalls);
  EXPECT_EQ(Get("/scan").Body, kTrue);
}

// A client that waits for "100 Continue" before it sends its body (as Node's
// does) is asked for it at once when its request is a command, and answered
// at once when the answer is known from the head.
TEST_F(CommandServer, AClientThatExpectsContinueIsAnsweredWithoutDelay) {
  UserName = "guest";
  Password = "secret";
  StartServer();
  const std::string Head = "POST /scan HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n";
  THttpTestConnection Refused(Port);
  Refused.Send(Head + BasicAuthHeader("guest", "wrong") + "\r\n");
  EXPECT_EQ(Refused.ReadReply(1000).Status, 401) << "not answered before the body";

  THttpTestConnection Command(Port);
  const auto Start = std::chrono::steady_clock::now();
  Command.Send(Head + BasicAuthHeader("guest", "secret") + "\r\n");
  EXPECT_THAT(Command.ReadUntil("\r\n\r\n", 1000), testing::StartsWith("HTTP/1.1 100 Continue\r\n\r\n"));
  EXPECT_LT(MillisecondsSince(Start), 500);
  Command.Send("{}");
  const THttpReply Reply = Command.ReadReply();
  EXPECT_EQ(Reply.Interim, 1);
  EXPECT_EQ(Reply.Body, kTrue);
  EXPECT_EQ(App.WaitForCalls(1), kScanCalls);
}

// Command requests that wait for their turn.

const std::string kOtherMac = "12-34-56-78-9A-BD";

// Holds the first command in OnCommand until Release, so that the ones after
// it for its socket queue up behind it.
class CommandQueue : public CommandServer {
 protected:
  void SetUp() override {
    App.How = TFakeApplication::TReply::kAtOnce;
    StartServer();
  }

  // Starts the command request for Mac that holds its socket's turn.
  void HoldTheTurn(const std::string& Auth = "") {
    App.HoldFirst = true;
    Holder = std::async(std::launch::async, [this, Auth] { return Get("/on/" + kMac, Auth); });
    ASSERT_EQ(App.WaitForCalls(1).size(), 1u);
  }

  void Release() { App.Release(); }

  // True once exactly Count command requests wait for their turn (within
  // 5 s, scaled).
  bool WaitForWaiting(std::size_t Count) {
    const auto Start = std::chrono::steady_clock::now();
    while (Server->WaitingCommands() != Count) {
      if (MillisecondsSince(Start) > ScaledTimeMs(5000)) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  void TearDown() override {
    Release();
    if (Holder.valid()) Holder.get();
    CommandServer::TearDown();
  }

  std::future<THttpReply> Holder;
};

TEST_F(CommandQueue, ACommandWhoseClientLeftBeforeItsTurnIsDroppedWithoutACommand) {
  HoldTheTurn();
  {
    std::vector<std::unique_ptr<THttpTestConnection>> Abandoned;
    for (int32_t I = 0; I < 5; ++I) {
      Abandoned.push_back(std::make_unique<THttpTestConnection>(Port));
      Abandoned.back()->Send(BuildRequest("GET", "/on/" + kMac));
    }
    ASSERT_TRUE(WaitForWaiting(5)) << "the requests have not reached the queue";
  }
  ASSERT_TRUE(WaitForWaiting(0)) << "the server has not seen the clients go";
  Release();
  EXPECT_EQ(Holder.get().Body, kTrue);
  EXPECT_EQ(Get("/off/" + kMac).Body, kTrue);
  // The holder's on, then the later off: none of the abandoned ones.
  EXPECT_EQ(App.WaitForCalls(2), (TCalls{{kMac, "on"}, {kMac, "off"}}));
}

// The waiting places are counted for each socket: a socket whose places are
// taken refuses more at once, while other sockets and scans are served.
TEST_F(CommandQueue, BeyondTheWaitingLimitOfASocketItsCommandIs503AtOnce) {
  HoldTheTurn();
  std::vector<std::unique_ptr<THttpTestConnection>> Waiting;
  for (std::size_t I = 0; I < TCommandServer::kMaxWaitingPerSocket; ++I) {
    Waiting.push_back(std::make_unique<THttpTestConnection>(Port));
    // Every written form of the address names one socket.
    Waiting.back()->Send(BuildRequest("GET", (I % 2 == 0 ? "/off/" : "/on/") + (I % 3 == 0 ? std::string("12:34:56:78:9a:bc") : kMac)));
  }
  ASSERT_TRUE(WaitForWaiting(TCommandServer::kMaxWaitingPerSocket)) << "not all of them have taken their places";
  const auto Start = std::chrono::steady_clock::now();
  const THttpReply Refused = Get("/off/" + kMac);
  EXPECT_EQ(Refused.Status, 503);
  EXPECT_LT(MillisecondsSince(Start), 1000);
  EXPECT_EQ(Get("/off/" + kOtherMac).Body, kTrue) << "another socket waited";
  EXPECT_EQ(Get("/scan").Body, kTrue) << "a scan waited";
  Release();
  for (const auto& Connection : Waiting) EXPECT_EQ(Connection->ReadReply().Body, kTrue);
}

// At most kMaxRunningCommands commands are carried out at once; the next one
// starts as one of them ends.
TEST_F(CommandQueue, AtMostSixteenCommandsRunAtOnce) {
  App.HoldAll = true;
  const std::size_t Count = TCommandServer::kMaxRunningCommands + 1;
  std::vector<std::unique_ptr<THttpTestConnection>> Requests;
  for (std::size_t I = 0; I < Count; ++I) {
    char Text[32];
    std::snprintf(Text, sizeof Text, "/on/12-34-56-78-9A-%02zX", I);
    Requests.push_back(std::make_unique<THttpTestConnection>(Port));
    Requests.back()->Send(BuildRequest("GET", Text));
  }
  EXPECT_EQ(App.WaitForCalls(Count - 1).size(), Count - 1);
  EXPECT_TRUE(WaitForWaiting(1)) << "the last one does not wait";
  EXPECT_EQ(App.WaitForCalls(0).size(), Count - 1) << "more than the bound ran at once";
  Release();
  EXPECT_EQ(App.WaitForCalls(Count).size(), Count);
  for (const auto& Connection : Requests) EXPECT_EQ(Connection->ReadReply().Body, kTrue);
}

TEST_F(CommandQueue, PagesRefusalsAndInvalidMacTextsAreAnsweredWhileCommandsWait) {
  UserName = "guest";
  Password = "secret";
  CommandServer::TearDown();  // again, with credentials
  StartServer();
  const std::string Auth = BasicAuthHeader("guest", "secret");
  HoldTheTurn(Auth);
  std::vector<std::unique_ptr<THttpTestConnection>> Waiting;
  for (std::size_t I = 0; I < TCommandServer::kMaxWaitingPerSocket; ++I) {
    Waiting.push_back(std::make_unique<THttpTestConnection>(Port));
    Waiting.back()->Send(BuildRequest("GET", "/on/" + kMac, Auth));
  }
  ASSERT_TRUE(WaitForWaiting(TCommandServer::kMaxWaitingPerSocket)) << "not all of them have taken their places";
  // Refused before it could take a place in the queue.
  EXPECT_EQ(Get("/on/" + kMac, BasicAuthHeader("guest", "wrong")).Status, 401);
  const auto Start = std::chrono::steady_clock::now();
  const THttpReply Page = Get("/", Auth);
  const double PageMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - Start).count();
  EXPECT_EQ(Page.Status, 200);
  EXPECT_EQ(Page.Body, HelpPage(kTitle, Port, ""));
  EXPECT_LT(PageMs, 1000);
  char Text[32];
  std::snprintf(Text, sizeof Text, "%.2f ms", PageMs);
  Figure("help page while " + std::to_string(TCommandServer::kMaxWaitingPerSocket) + " commands wait", Text);
  EXPECT_EQ(Get("/mac", Auth).Status, 200);
  EXPECT_EQ(Get("/on/nomac", Auth).Body, "Invalid MacAddress!");
  Release();
  for (const auto& Connection : Waiting) EXPECT_EQ(Connection->ReadReply().Body, kTrue);
}

// Construction and stopping.

class BadPortTable : public testing::TestWithParam<int32_t> {};

TEST_P(BadPortTable, IsRefusedByTheConstructor) {
  try {
    delete new TCommandServer(GetParam(), "127.0.0.1");
    FAIL() << "port " << GetParam() << " accepted";
  } catch (const std::out_of_range& Error) {
    EXPECT_NE(std::string(Error.what()).find(std::to_string(GetParam())), std::string::npos) << Error.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Ports, BadPortTable, testing::Values(0, -1, 65536, 65536 + 8080, INT32_MIN, INT32_MAX),
    [](const auto& Info) { return CaseName(Info.index, std::to_string(Info.param)); });

TEST(CommandServerConstruction, FailsWhenThePortIsTaken) {
  boost::asio::io_context Io;
  boost::asio::ip::tcp::acceptor Holder(Io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  EXPECT_THROW(delete new TCommandServer(Holder.local_endpoint().port(), "127.0.0.1"), EIdHTTPServerError);
}

TEST_F(CommandServer, StopEndsTheCommandInProgressAndTheServer) {
  App.How = TFakeApplication::TReply::kNever;
  StartServer();
  auto Waiting = std::async(std::launch::async, [&] { return Get("/scan"); });
  App.WaitForCalls(1);
  const std::shared_ptr<TEventObject> Done = Server->Done();
  Server->Stop();
  Server = nullptr;
  EXPECT_EQ(Waiting.get().Body, kFalse);
  EXPECT_EQ(App.WaitForCalls(1), kScanCalls);
  EXPECT_EQ(Done->WaitFor(5000), TWaitResult::kSignaled);
  EXPECT_THROW(THttpTestConnection{Port}, std::runtime_error);
}

// Clients keep sending requests, each in two pieces, so that some are still
// being read when the server stops and releases itself; whatever a request
// handler reaches must outlive it (AddressSanitizer and ThreadSanitizer
// builds see it when it does not), and every request ends: answered or closed.
TEST(CommandServerStopping, RequestsInFlightWhenTheServerGoesTouchNothingReleased) {
  constexpr int32_t kClients = 14;
  const int64_t Rounds = ScaledCount(40);
  for (int64_t Round = 0; Round < Rounds; ++Round) {
    const int32_t Port = FindFreePort();
    auto* Server = new TCommandServer(Port, "127.0.0.1");
    Server->PageMac = [] { return kMac; };
    const auto Done = Server->Done();
    Server->Start();
    TPageLoad Load(Port, kClients);
    // The load is under way (on a busy machine its clients may take longer
    // than the pause below to connect), then requests are in flight.
    for (int Waited = 0; Load.Answered() == 0 && Waited < 5000; ++Waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + Round % 5 * 7));
    Server->Stop();  // the instance releases itself from here on
    EXPECT_EQ(Done->WaitFor(10000), TWaitResult::kSignaled) << "round " << Round;
    Load.Stop();
    EXPECT_GT(Load.Answered(), 0) << "round " << Round;
  }
}

TEST(CommandServerConstruction, RequestsWaitUntilTheServerIsConfiguredAndStarted) {
  const int32_t Port = FindFreePort();
  auto* Server = new TCommandServer(Port, "127.0.0.1");
  auto Early = std::async(std::launch::async, [Port] { return HttpRequest(Port, "GET", "/"); });
  EXPECT_EQ(Early.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  Server->SetCredentials("guest", "hello");
  const std::shared_ptr<TEventObject> Done = Server->Done();
  Server->Start();
  EXPECT_EQ(Early.get().Status, 401) << "served with the credentials set before the start";
  Server->Stop();
  EXPECT_EQ(Done->WaitFor(10000), TWaitResult::kSignaled);
}

}  // namespace
