#include "http/server/http_listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio.hpp>

#include "tests/support/http_client.h"
#include "tests/support/test_names.h"

namespace {

using namespace std::chrono_literals;
using THeaders = std::vector<std::pair<std::string, std::string>>;

int32_t CountThreads() {
  const auto Tasks = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<int32_t>(std::distance(std::filesystem::begin(Tasks), std::filesystem::end(Tasks)));
}

class Listener : public testing::Test {
 protected:
  void Activate(THTTPRouteEvent Route, const THTTPLimits& Limits = {}) {
    Server.OnRequest = std::move(Route);
    Server.SetBindAddress("127.0.0.1");
    Server.SetDefaultPort(0);
    Server.SetLimits(Limits);
    Server.SetActive(true);
    Port = Server.GetBoundPort();
  }

  // The server still answers a plain request.
  void ExpectServes() {
    const THttpReply Reply = HttpRequest(Port, "GET", "/still");
    EXPECT_EQ(Reply.Status, 200);
  }

  int32_t Port = 0;
  THTTPListener Server;  // last: goes first, while what its event uses still lives
};

// What the route saw of one request.

struct RequestCase {
  std::string Name;
  std::string Raw;
  std::string Method;
  std::string URI;
  bool AuthExists;
  std::string AuthUsername;
  std::string AuthPassword;
};

void PrintTo(const RequestCase& Case, std::ostream* Out) { *Out << Case.Name; }

class RequestTable : public Listener, public testing::WithParamInterface<RequestCase> {};

TEST_P(RequestTable, RouteSeesTheRequest) {
  const RequestCase& Case = GetParam();
  std::mutex Mutex;
  std::vector<THTTPRequest> Seen;
  Activate([&](THTTPRequest& Request, THTTPResponse&) {
    std::lock_guard<std::mutex> Lock(Mutex);
    Seen.push_back(Request);
  });
  const THttpReply Reply = SendRaw(Port, Case.Raw);
  EXPECT_EQ(Reply.Status, 200);
  std::lock_guard<std::mutex> Lock(Mutex);
  ASSERT_EQ(Seen.size(), 1u);
  EXPECT_EQ(Seen[0].Method, Case.Method);
  EXPECT_EQ(Seen[0].URI, Case.URI);
  EXPECT_EQ(Seen[0].AuthExists, Case.AuthExists);
  EXPECT_EQ(Seen[0].AuthUsername, Case.AuthUsername);
  EXPECT_EQ(Seen[0].AuthPassword, Case.AuthPassword);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RequestTable,
    testing::Values(
        RequestCase{"QueryCutNoDecoding", "GET /a%20b/c?x=1&y=/on/ HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/a%20b/c",
                    false, "", ""},
        RequestCase{"OnlyAQuery", "GET /?q HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/", false, "", ""},
        RequestCase{"Head", "HEAD /scan?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", "HEAD", "/scan", false, "", ""},
        RequestCase{"PostBody", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", "POST", "/p", false,
                    "", ""},
        RequestCase{"Http10", "GET /x HTTP/1.0\r\n\r\n", "GET", "/x", false, "", ""},
        RequestCase{"ExpectsContinue",
                    "POST /p HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello", "POST",
                    "/p", false, "", ""},
        RequestCase{"AbsoluteForm", "GET http://192.0.2.1:8080/on/7A-76-19-0B-94-28?x HTTP/1.1\r\nHost: h\r\n\r\n",
                    "GET", "/on/7A-76-19-0B-94-28", false, "", ""},
        RequestCase{"Basic", "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n",
                    "GET", "/", true, "Aladdin", "open sesame"},
        RequestCase{"SplitAtFirstColon", "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: basic dTpwOnE=\r\n\r\n", "GET",
                    "/", true, "u", "p:q"},
        RequestCase{"NoColon", "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Basic dXNlcg==\r\n\r\n", "GET", "/", true,
                    "user", ""},
        RequestCase{"EmptyCredentials", "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Basic Og==\r\n\r\n", "GET", "/",
                    true, "", ""},
        RequestCase{"OtherScheme", "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer dTpw\r\n\r\n", "GET", "/", false,
                    "", ""}),
    [](const testing::TestParamInfo<RequestCase>& Info) { return Info.param.Name; });

// How the answer goes out for what the route did.

struct AnswerCase {
  std::string Name;
  std::string Method;
  THTTPRouteEvent Route;
  std::string StatusLine;
  THeaders Headers;  // all but Date, in any order
  std::string Body;
};

void PrintTo(const AnswerCase& Case, std::ostream* Out) { *Out << Case.Name; }

class AnswerTable : public Listener, public testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerTable, GoesOutAsSet) {
  const AnswerCase& Case = GetParam();
  Activate(Case.Route);
  const THttpReply Reply = HttpRequest(Port, Case.Method, "/x");
  ASSERT_TRUE(Reply.Complete);
  EXPECT_TRUE(Reply.Closed);
  EXPECT_EQ(Reply.StatusLine, Case.StatusLine);
  THeaders Headers;
  for (const auto& Field : Reply.Headers) {
    if (Field.first == "Date") {
      EXPECT_TRUE(std::regex_match(Field.second, std::regex("[A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT")))
          << Field.second;
    } else {
      Headers.push_back(Field);
    }
  }
  THeaders Expected = Case.Headers;
  std::sort(Headers.begin(), Headers.end());
  std::sort(Expected.begin(), Expected.end());
  EXPECT_EQ(Headers, Expected);
  EXPECT_TRUE(Reply.HasHeader("Date"));
  EXPECT_EQ(Reply.Body, Case.Body);
}

const char* const kLatin1 = "text/html; charset=ISO-8859-1";
const char* const kUtf8 = "text/html; charset=utf-8";
// A failure's message may carry request text: never sent as markup.
const char* const kPlainText = "text/plain; charset=utf-8";

INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerTable,
    testing::Values(
        AnswerCase{"Untouched", "GET", [](THTTPRequest&, THTTPResponse&) {}, "HTTP/1.1 200 OK",
                   {{"Content-Type", kLatin1}, {"Content-Length", "0"}, {"Connection", "close"}}, ""},
        AnswerCase{"Text", "GET",
                   [](THTTPRequest&, THTTPResponse& Response) { Response.SetContentText("{\"a\": 1}"); },
                   "HTTP/1.1 200 OK",
                   {{"Content-Type", kLatin1}, {"Content-Length", "8"}, {"Connection", "close"}}, "{\"a\": 1}"},
        AnswerCase{"Realm", "GET",
                   [](THTTPRequest&, THTTPResponse& Response) { Response.SetAuthRealm("VoloCtl"); },
                   "HTTP/1.1 401 Unauthorized",
                   {{"Content-Type", kUtf8},
                    {"Content-Length", "49"},
                    {"Connection", "close"},
                    {"WWW-Authenticate", "Basic realm=\"VoloCtl\""}},
                   "<HTML><BODY><B>401 Unauthorized</B></BODY></HTML>"},
        AnswerCase{"ErrorWithoutBody", "GET",
                   [](THTTPRequest&, THTTPResponse& Response) { Response.SetResponseNo(404); },
                   "HTTP/1.1 404 Not Found",
                   {{"Content-Type", kUtf8}, {"Content-Length", "46"}, {"Connection", "close"}},
                   "<HTML><BODY><B>404 Not Found</B></BODY></HTML>"},
        AnswerCase{"OwnType", "GET",
                   [](THTTPRequest&, THTTPResponse& Response) {
                     Response.SetContentType("application/json");
                     Response.SetContentText("[]");
                   },
                   "HTTP/1.1 200 OK",
                   {{"Content-Type", "application/json"}, {"Content-Length", "2"}, {"Connection", "close"}}, "[]"},
        AnswerCase{"Failure", "GET",
                   [](THTTPRequest&, THTTPResponse& Response) {
                     Response.SetContentText("half");
                     throw std::runtime_error("session cannot start");
                   },
                   "HTTP/1.1 500 Internal Server Error",
                   {{"Content-Type", kPlainText}, {"Content-Length", "20"}, {"Connection", "close"}},
                   "session cannot start"},
        AnswerCase{"ForeignFailure", "GET", [](THTTPRequest&, THTTPResponse&) { throw 7; },
                   "HTTP/1.1 500 Internal Server Error",
                   {{"Content-Type", kPlainText}, {"Content-Length", "13"}, {"Connection", "close"}}, "Unknown error"},
        AnswerCase{"FailureAfterWriting", "GET",
                   [](THTTPRequest&, THTTPResponse& Response) {
                     Response.SetContentText("sent");
                     Response.WriteContent();
                     throw std::runtime_error("late");
                   },
                   "HTTP/1.1 200 OK",
                   {{"Content-Type", kLatin1}, {"Content-Length", "4"}, {"Connection", "close"}}, "sent"},
        AnswerCase{"HeadHasNoBody", "HEAD",
                   [](THTTPRequest&, THTTPResponse& Response) { Response.SetContentText("hello"); },
                   "HTTP/1.1 200 OK",
                   {{"Content-Type", kLatin1}, {"Content-Length", "5"}, {"Connection", "close"}}, ""}),
    [](const testing::TestParamInfo<AnswerCase>& Info) { return Info.param.Name; });

TEST_F(Listener, ADeferredAnswerGoesOutWhenWrittenAndOnlyOnce) {
  std::promise<std::shared_ptr<THTTPResponse>> Deferred;
  Activate([&](THTTPRequest&, THTTPResponse& Response) { Deferred.set_value(Response.Defer()); });
  auto Reply = std::async(std::launch::async, [&] { return HttpRequest(Port, "GET", "/"); });
  auto Held = Deferred.get_future();
  ASSERT_EQ(Held.wait_for(5s), std::future_status::ready);
  const std::shared_ptr<THTTPResponse> Response = Held.get();
  ASSERT_NE(Response, nullptr);
  // Nothing went out as the route returned: the answer is the one written.
  Response->SetContentText("early");
  Response->WriteContent();
  Response->SetContentText("late");  // nothing more goes out
  Response->WriteContent();
  const THttpReply Got = Reply.get();
  EXPECT_TRUE(Got.Closed);
  EXPECT_EQ(Got.Body, "early");
}

// The kernel's TCP_INFO goes on after the fields that glibc's struct names;
// the segment counts follow in this order (the layout only ever grows).
struct TTcpInfo {
  tcp_info Named;
  uint64_t PacingRate, MaxPacingRate, BytesAcked, BytesReceived;
  uint32_t SegmentsOut, SegmentsIn;
};
static_assert(sizeof(tcp_info) == 104 && offsetof(TTcpInfo, SegmentsIn) == 140,
              "the kernel's layout: a glibc that names more fields needs this struct mended");

// The segments that reached a client that sent Request and read to the end.
uint32_t SegmentsIn(int32_t Port, const std::string& Request) {
  boost::asio::io_context Io;
  boost::asio::ip::tcp::socket Client(Io);
  Client.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(Port)});
  boost::asio::write(Client, boost::asio::buffer(Request));
  std::string Answer;
  boost::system::error_code End;
  boost::asio::read(Client, boost::asio::dynamic_buffer(Answer), End);
  EXPECT_EQ(End, boost::asio::error::eof);
  EXPECT_THAT(Answer, testing::StartsWith("HTTP/1.1 200 OK"));
  TTcpInfo Info{};
  socklen_t Length = sizeof Info;
  EXPECT_EQ(getsockopt(Client.native_handle(), IPPROTO_TCP, TCP_INFO, &Info, &Length), 0);
  EXPECT_EQ(Length, sizeof Info);
  return Info.SegmentsIn;
}

TEST_F(Listener, AnAnswerAndTheEndOfTheConnectionLeaveInOneSegment) {
  std::atomic<bool> Later = false;
  Activate([&](THTTPRequest&, THTTPResponse& Response) {
    if (!Later) return Response.SetContentText("at once");
    // Written on another thread, as a command's answer is.
    std::thread([Deferred = Response.Defer()] {
      Deferred->SetContentText("later");
      Deferred->WriteContent();
    }).detach();
  });
  for (const bool Deferred : {false, true}) {
    Later = Deferred;
    // The handshake's SYN-ACK, the acknowledgement of the request (unless it
    // rides on the answer) and the answer with the FIN: not a segment for the
    // FIN alone.
    EXPECT_LE(SegmentsIn(Port, BuildRequest("GET", "/")), 3u) << (Deferred ? "deferred" : "at once");
  }
}

class MethodTable : public Listener, public testing::WithParamInterface<std::string> {};

TEST_P(MethodTable, OtherMethodsAre405WithoutTheRoute) {
  std::atomic<int32_t> Calls{0};
  Activate([&](THTTPRequest&, THTTPResponse&) { ++Calls; });
  const THttpReply Reply = HttpRequest(Port, GetParam(), "/scan");
  EXPECT_EQ(Reply.StatusLine, "HTTP/1.1 405 Method Not Allowed");
  EXPECT_EQ(Reply.Header("Allow"), "GET, HEAD, POST");
  EXPECT_EQ(Calls, 0);
  ExpectServes();
}

INSTANTIATE_TEST_SUITE_P(Methods, MethodTable, testing::Values("PUT", "DELETE", "OPTIONS", "BREW", "get"),
    [](const auto& Info) { return CaseName(Info.index, Info.param); });

class MalformedTable : public Listener, public testing::WithParamInterface<std::string> {};

TEST_P(MalformedTable, IsAnswered400WithoutTheRoute) {
  std::atomic<int32_t> Calls{0};
  Activate([&](THTTPRequest&, THTTPResponse&) { ++Calls; });
  const THttpReply Reply = SendRaw(Port, GetParam());
  EXPECT_EQ(Reply.StatusLine, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(Reply.Body, "<HTML><BODY><B>400 Bad Request</B></BODY></HTML>");
  EXPECT_TRUE(Reply.Closed);
  EXPECT_EQ(Calls, 0);
  ExpectServes();
}

INSTANTIATE_TEST_SUITE_P(Malformed, MalformedTable,
                         testing::Values("garbage\r\n\r\n", "GET / HTTP/1.1\r\nHost: h\r\nNo colon here\r\n\r\n",
                                         "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: abc\r\n\r\n",
                                         "GET / HTTP/7\r\n\r\n", std::string("GET /\0 HTTP/1.1\r\nHost: h\r\n\r\n", 28),
                                         "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Basic !!!!\r\n\r\n",
                                         "GET / HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\nHost: h\r\nHost: h\r\n\r\n",
                                         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n"
                                         "3\r\nabc\r\n0\r\n\r\n",
                                         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\nabc"),
    [](const auto& Info) { return CaseName(Info.index, Info.param); });

struct OversizeCase {
  std::string Name;
  std::string Raw;
  std::string StatusLine;
  std::string Body;
};

void PrintTo(const OversizeCase& Case, std::ostream* Out) { *Out << Case.Name; }

class OversizeTable : public Listener, public testing::WithParamInterface<OversizeCase> {};

TEST_P(OversizeTable, IsRefusedAndTheServerGoesOn) {
  const OversizeCase& Case = GetParam();
  std::atomic<int32_t> Calls{0};
  Activate([&](THTTPRequest&, THTTPResponse&) { ++Calls; });
  const THttpReply Reply = SendRaw(Port, Case.Raw);
  EXPECT_TRUE(Reply.Closed);
  EXPECT_EQ(Reply.StatusLine, Case.StatusLine);
  EXPECT_EQ(Reply.Body, Case.Body);
  EXPECT_EQ(Calls, 0);
  ExpectServes();
}

// The head's limit is 8 KiB: a request line alone over it is 414, the
// header fields that take a head over it 431; the body's is 64 KiB.
INSTANTIATE_TEST_SUITE_P(
    Oversize, OversizeTable,
    testing::Values(OversizeCase{"Fields",
                                 BuildRequest("GET", "/", "X-Padding: " + std::string(9 * 1024, 'a') + "\r\n"),
                                 "HTTP/1.1 431 Request Header Fields Too Large",
                                 "<HTML><BODY><B>431 Request Header Fields Too Large</B></BODY></HTML>"},
                    OversizeCase{"Target", BuildRequest("GET", "/" + std::string(9000, 'a')),
                                 "HTTP/1.1 414 URI Too Long", "<HTML><BODY><B>414 URI Too Long</B></BODY></HTML>"},
                    OversizeCase{"Body",
                                 BuildRequest("POST", "/", "", std::string(64 * 1024 + 1, 'b')),
                                 "HTTP/1.1 413 Payload Too Large",
                                 "<HTML><BODY><B>413 Payload Too Large</B></BODY></HTML>"}),
    [](const testing::TestParamInfo<OversizeCase>& Info) { return Info.param.Name; });

TEST_F(Listener, IncompleteRequestIsClosedAfterTheReadTimeout) {
  THTTPLimits Limits;
  Limits.ReadTimeout = 200ms;
  Activate([](THTTPRequest&, THTTPResponse&) {}, Limits);
  THttpTestConnection Connection(Port);
  Connection.Send("GET / HTTP/1.1\r\nHost: h\r\n");
  const THttpReply Reply = Connection.ReadReply(4000);
  EXPECT_TRUE(Reply.Closed);
  EXPECT_FALSE(Reply.Complete);
}

TEST_F(Listener, IdleConnectionsCostNoThreadsAndDelayNoRequest) {
  Activate([](THTTPRequest&, THTTPResponse& Response) { Response.SetContentText("served"); });
  const int32_t Before = CountThreads();
  std::vector<std::unique_ptr<THttpTestConnection>> Idle;
  for (int32_t I = 0; I < 300; ++I) Idle.push_back(std::make_unique<THttpTestConnection>(Port));
  Idle.back()->Send("GET / HTTP/1.1\r\n");  // one with half a head, too

  const auto Start = std::chrono::steady_clock::now();
  const THttpReply Reply = HttpRequest(Port, "GET", "/");
  const auto Elapsed = std::chrono::steady_clock::now() - Start;
  EXPECT_EQ(Reply.Body, "served");
  // Served before any idle connection timed out (5 s), not after them.
  EXPECT_LT(Elapsed, 2500ms);

  // Neither the request nor the idle connections took a thread.
  EXPECT_EQ(CountThreads(), Before);
}

TEST_F(Listener, ConnectionsBeyondTheCapAreClosed) {
  THTTPLimits Limits;
  Limits.MaxConnections = 2;
  Limits.IoThreads = 1;  // one accept queue: the connections are taken in order
  Activate([](THTTPRequest&, THTTPResponse&) {}, Limits);
  {
    THttpTestConnection Idle1(Port);
    THttpTestConnection Idle2(Port);
    Idle1.Send("G");
    Idle2.Send("G");
    const THttpReply Refused = HttpRequest(Port, "GET", "/");
    EXPECT_TRUE(Refused.Closed);
    EXPECT_FALSE(Refused.Complete);
  }
  // Once the idle ones are gone there is room again.
  auto Deadline = std::chrono::steady_clock::now() + 3s;
  while (!HttpRequest(Port, "GET", "/").Complete && std::chrono::steady_clock::now() < Deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ExpectServes();
}

TEST_F(Listener, ActivationFailsWhenThePortIsTaken) {
  boost::asio::io_context Io;
  boost::asio::ip::tcp::acceptor Holder(Io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  Server.SetBindAddress("127.0.0.1");
  Server.SetDefaultPort(Holder.local_endpoint().port());
  EXPECT_THROW(Server.SetActive(true), EIdHTTPServerError);
  EXPECT_FALSE(Server.GetActive());
}

// Each I/O thread listens on a socket of its own that shares the port; that
// sharing must not let a second server in on a port the first one holds.
TEST_F(Listener, ASecondServerOnTheSamePortIsRefused) {
  Activate([](THTTPRequest&, THTTPResponse& Response) { Response.SetContentText("first"); });
  THTTPListener Second;
  Second.SetBindAddress("127.0.0.1");
  Second.SetDefaultPort(static_cast<uint16_t>(Port));
  try {
    Second.SetActive(true);
    ADD_FAILURE() << "a second server listens on the port";
  } catch (const EIdHTTPServerError& Error) {
    EXPECT_EQ(std::string(Error.what()), "Cannot listen on 127.0.0.1:" + std::to_string(Port) + ": Address already in use");
  }
  EXPECT_FALSE(Second.GetActive());
  for (int32_t I = 0; I < 20; ++I) EXPECT_EQ(HttpRequest(Port, "GET", "/").Body, "first");
}

TEST_F(Listener, DeactivationDropsAnswersNotWrittenAndStopsListening) {
  std::promise<std::shared_ptr<THTTPResponse>> Deferred;
  Activate([&](THTTPRequest&, THTTPResponse& Response) { Deferred.set_value(Response.Defer()); });
  THttpTestConnection Waiting(Port);
  Waiting.Send(BuildRequest("GET", "/"));
  auto Held = Deferred.get_future();
  ASSERT_EQ(Held.wait_for(5s), std::future_status::ready);
  const std::shared_ptr<THTTPResponse> Response = Held.get();
  THttpTestConnection Idle(Port);
  Idle.Send("G");  // a connection that has sent nothing is not even accepted yet
  Server.SetActive(false);
  const THttpReply Dropped = Waiting.ReadReply(2000);
  EXPECT_TRUE(Dropped.Closed);
  EXPECT_FALSE(Dropped.Complete);
  EXPECT_TRUE(Idle.ReadReply(2000).Closed);
  EXPECT_THROW(THttpTestConnection{Port}, std::runtime_error);
  // Written after the end, the answer goes nowhere.
  Response->SetContentText("late");
  Response->WriteContent();
}

// "Expect: 100-continue": an answer known from the head goes out at once,
// before the body; otherwise "100 Continue" comes first, then, once the body
// has been sent, the answer. A client asked for its body whose body is
// malformed is told so, also when the answer was deferred and is never given.
struct ContinueCase {
  std::string Name;
  std::string Head;        // ends with the blank line; the body is not sent yet
  std::string FirstLine;   // what the client reads first
  std::string FinalLine;   // after the body, when the first was the 100
  std::string Body = "hello";
};

void PrintTo(const ContinueCase& Case, std::ostream* Out) { *Out << Case.Name; }

class ContinueTable : public Listener, public testing::WithParamInterface<ContinueCase> {};

TEST_P(ContinueTable, AnswersAtOnceOrAsksForTheBody) {
  std::vector<std::shared_ptr<THTTPResponse>> Held;  // deferred answers nobody gives
  Activate([&Held](THTTPRequest& Request, THTTPResponse& Response) {
    if (Request.URI == "/held") {
      Held.push_back(Response.Defer());
    } else if (Request.URI == "/page") {
      Response.SetContentText("page");
    } else if (Request.URI == "/refused") {
      Response.SetAuthRealm("R");
    } else if (Request.URI == "/later") {
      std::thread([Held = Response.Defer()] {
        std::this_thread::sleep_for(100ms);
        Held->SetContentText("later");
        Held->WriteContent();
      }).detach();
    }
  });
  THttpTestConnection Client(Port);
  Client.Send(GetParam().Head);
  const std::string First = Client.ReadUntil("\r\n", 2000);
  EXPECT_EQ(First.substr(0, First.find("\r\n")), GetParam().FirstLine);
  if (GetParam().FinalLine.empty()) return;
  EXPECT_EQ(First.substr(0, 25), "HTTP/1.1 100 Continue\r\n\r\n");
  Client.Send(GetParam().Body);
  const THttpReply Reply = Client.ReadReply();
  EXPECT_EQ(Reply.Interim, 1);
  EXPECT_EQ(Reply.StatusLine, GetParam().FinalLine);
}

std::string ContinueHead(const std::string& Method, const std::string& Target, const std::string& Length = "5") {
  return Method + " " + Target + " HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: " + Length +
         "\r\n\r\n";
}

std::string ChunkedContinueHead(const std::string& Target) {
  return "POST " + Target + " HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n";
}

// A chunk of two bytes that brings three.
const std::string kBadChunks = "2\r\nabc\r\n0\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Table, ContinueTable,
    testing::Values(ContinueCase{"Page", ContinueHead("POST", "/page"), "HTTP/1.1 200 OK", ""},
                    ContinueCase{"Refused", ContinueHead("POST", "/refused"), "HTTP/1.1 401 Unauthorized", ""},
                    ContinueCase{"NotAllowed", ContinueHead("PUT", "/x"), "HTTP/1.1 405 Method Not Allowed", ""},
                    ContinueCase{"TooLarge", ContinueHead("POST", "/x", "100000"), "HTTP/1.1 413 Payload Too Large",
                                 ""},
                    ContinueCase{"Deferred", ContinueHead("POST", "/later"), "HTTP/1.1 100 Continue",
                                 "HTTP/1.1 200 OK"},
                    ContinueCase{"DeferredBadBody", ChunkedContinueHead("/held"), "HTTP/1.1 100 Continue",
                                 "HTTP/1.1 400 Bad Request", kBadChunks}),
    [](const testing::TestParamInfo<ContinueCase>& Info) { return Info.param.Name; });

// The CPU time this process has used so far, in seconds.
double ProcessCpuSeconds() {
  timespec Now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &Now);
  return static_cast<double>(Now.tv_sec) + static_cast<double>(Now.tv_nsec) / 1e9;
}

// Descriptors this process has open.
int32_t CountDescriptors() {
  const auto Entries = std::filesystem::directory_iterator("/proc/self/fd");
  return static_cast<int32_t>(std::distance(std::filesystem::begin(Entries), std::filesystem::end(Entries)));
}

// A deferred answer's client that ends its sending side, in either version
// of the protocol, still gets the answer, and nothing it did not ask for
// before it ("100 Continue"); one that closes its socket is told apart,
// reported gone and closed. The end of sending is seen once: while the
// answer is held, the I/O thread sleeps.
class HalfCloseTable : public Listener, public testing::WithParamInterface<std::string> {};

TEST_P(HalfCloseTable, ADeferredAnswerTellsAHalfCloseFromAClientThatHasGone) {
  const std::string Version = GetParam();
  std::mutex Mutex;
  std::vector<std::pair<std::string, bool>> Ends;
  std::vector<std::shared_ptr<THTTPResponse>> Held;
  THTTPLimits Limits;
  Limits.ReadTimeout = 60s;  // no time-out closes a connection here
  Activate([&](THTTPRequest& Request, THTTPResponse& Response) {
    std::lock_guard<std::mutex> Lock(Mutex);
    Held.push_back(Response.Defer());
    Response.SetOnClientEnd([&, URI = Request.URI](bool Gone) {
      std::lock_guard<std::mutex> Lock(Mutex);
      Ends.emplace_back(URI, Gone);
    });
  }, Limits);
  const int32_t DescriptorsServing = CountDescriptors();
  auto Request = [&](const std::string& Target) { return "GET " + Target + " " + Version + "\r\nHost: h\r\n\r\n"; };
  auto HalfClosed = std::make_unique<THttpTestConnection>(Port);
  HalfClosed->Send(Request("/half"));
  HalfClosed->ShutdownSend();
  {
    THttpTestConnection Closed(Port);
    Closed.Send(Request("/closed"));
    std::this_thread::sleep_for(100ms);
  }
  const auto Deadline = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < Deadline) {
    std::lock_guard<std::mutex> Lock(Mutex);
    if (Ends.size() >= 3) break;
    std::this_thread::sleep_for(10ms);
  }
  const double CpuBefore = ProcessCpuSeconds();
  std::this_thread::sleep_for(1s);
  const double CpuHeld = ProcessCpuSeconds() - CpuBefore;
  EXPECT_LT(CpuHeld, 0.2) << "CPU seconds in 1 s while an answer to a half-closed request is held";
  {
    std::lock_guard<std::mutex> Lock(Mutex);
    EXPECT_THAT(Ends, testing::UnorderedElementsAre(std::pair<std::string, bool>("/half", false),
                                                    std::pair<std::string, bool>("/closed", false),
                                                    std::pair<std::string, bool>("/closed", true)));
    for (const auto& Answer : Held) {
      Answer->SetContentText("done");
      Answer->WriteContent();
    }
    Held.clear();
  }
  const THttpReply Reply = HalfClosed->ReadReply();
  EXPECT_EQ(Reply.StatusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(Reply.Body, "done");
  EXPECT_EQ(Reply.Interim, 0) << "an interim answer that was not asked for";
  HalfClosed.reset();
  // Both connections have closed on the server's side as well.
  for (int I = 0; I < 100 && CountDescriptors() > DescriptorsServing; ++I) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(CountDescriptors(), DescriptorsServing);
}

INSTANTIATE_TEST_SUITE_P(Versions, HalfCloseTable, testing::Values("HTTP/1.0", "HTTP/1.1"),
                         [](const auto& Info) { return CaseName(Info.index, Info.param); });

}  // namespace
