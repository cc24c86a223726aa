#include "platform/http_component.h"

#include <array>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

using TRequest = http::request<http::string_body>;
using TMessage = http::response<http::string_body>;

const char* const DefaultContentType = "text/html; charset=ISO-8859-1";
const char* const ErrorContentType = "text/html; charset=utf-8";

// After an answer the connection reads and drops what the client still sends
// for this long, so that closing does not reset the answer away.
constexpr std::chrono::milliseconds LingerTime{1000};

// After a failed accept (no file descriptors left, say): pause instead of spinning.
constexpr std::chrono::milliseconds AcceptRetryDelay{100};

std::string ToString(beast::string_view Text) { return std::string(Text.data(), Text.size()); }

// Base64 with or without "=" padding; nothing when Text is not Base64.
std::optional<std::string> DecodeBase64(std::string_view Text) {
  static constexpr std::string_view Alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int Pad = 0; Pad < 2 && !Text.empty() && Text.back() == '='; ++Pad) Text.remove_suffix(1);
  if (Text.size() % 4 == 1) return std::nullopt;
  std::string Result;
  uint32_t Bits = 0;
  int32_t BitCount = 0;
  for (char C : Text) {
    const std::size_t Value = Alphabet.find(C);
    if (Value == std::string_view::npos) return std::nullopt;
    Bits = (Bits << 6) | static_cast<uint32_t>(Value);
    BitCount += 6;
    if (BitCount >= 8) {
      BitCount -= 8;
      Result.push_back(static_cast<char>((Bits >> BitCount) & 0xFF));
      Bits &= (1u << BitCount) - 1;
    }
  }
  return Result;
}

// Fills Info from a parsed request; false when its Basic credentials are not
// Base64. Other authorization schemes count as no credentials.
bool ReadRequestInfo(const TRequest& Request, TIdHTTPRequestInfo& Info) {
  Info.Command = ToString(Request.method_string());
  const std::string Target = ToString(Request.target());
  Info.URI = Target.substr(0, Target.find('?'));
  Info.Body = Request.body();
  const auto Field = Request.find(http::field::authorization);
  if (Field == Request.end()) return true;
  const std::string Value = ToString(Field->value());
  const std::size_t Space = Value.find(' ');
  if (Space == std::string::npos || !beast::iequals(Value.substr(0, Space), "Basic")) return true;
  const std::size_t Token = Value.find_first_not_of(' ', Space);
  const std::optional<std::string> Credentials = DecodeBase64(Token == std::string::npos ? "" : Value.substr(Token));
  if (!Credentials) return false;
  const std::size_t Colon = Credentials->find(':');
  Info.AuthExists = true;
  Info.AuthUsername = Credentials->substr(0, Colon);
  Info.AuthPassword = Colon == std::string::npos ? "" : Credentials->substr(Colon + 1);
  return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT" for now.
std::string HttpDate() {
  const std::time_t Now = std::time(nullptr);
  std::tm Utc{};
  gmtime_r(&Now, &Utc);
  char Text[64];
  const std::size_t Length = std::strftime(Text, sizeof(Text), "%a, %d %b %Y %H:%M:%S GMT", &Utc);
  return std::string(Text, Length);
}

// The message that carries Response (see TIdHTTPResponseInfo); Head leaves
// out the body but not its length.
TMessage BuildMessage(const TIdHTTPResponseInfo& Response, bool Head) {
  int32_t Code = Response.GetAuthRealm().empty() ? Response.GetResponseNo() : 401;
  if (Code < 100 || Code > 999) Code = 500;
  TMessage Message;
  Message.version(11);
  Message.result(static_cast<unsigned>(Code));
  std::string Body = Response.GetContentText();
  std::string Type = Response.GetContentType().empty() ? DefaultContentType : Response.GetContentType();
  if (Body.empty() && Code >= 400) {
    Body = "<HTML><BODY><B>" + std::to_string(Code) + " " + ToString(Message.reason()) + "</B></BODY></HTML>";
    Type = ErrorContentType;
  }
  Message.set(http::field::date, HttpDate());
  Message.set(http::field::content_type, Type);
  if (!Response.GetAuthRealm().empty()) {
    Message.set(http::field::www_authenticate, "Basic realm=\"" + Response.GetAuthRealm() + "\"");
  }
  if (Code == 405) Message.set(http::field::allow, "GET, HEAD, POST");
  Message.keep_alive(false);
  Message.content_length(Body.size());
  if (!Head) Message.body() = std::move(Body);
  return Message;
}

// The component's own answer with Code and its default body.
std::shared_ptr<TMessage> StatusMessage(int32_t Code) {
  TIdHTTPResponseInfo Response(nullptr);
  Response.SetResponseNo(Code);
  return std::make_shared<TMessage>(BuildMessage(Response, false));
}

bool IsMalformed(const beast::error_code& Error) {
  return Error.category() == http::make_error_code(http::error::bad_target).category() &&
         Error != http::error::end_of_stream && Error != http::error::partial_message;
}

}  // namespace

TIdHTTPResponseInfo::TIdHTTPResponseInfo(TWriter Writer) : Writer(std::move(Writer)) {}

void TIdHTTPResponseInfo::WriteContent() {
  if (Written) return;
  Written = true;
  if (Writer) Writer(*this);
}

class TIdHTTPConnection;
using TConnectionList = std::list<std::weak_ptr<TIdHTTPConnection>>;

class TIdHTTPServerCore : public std::enable_shared_from_this<TIdHTTPServerCore> {
 public:
  TIdHTTPServerCore(TIdHTTPCommandEvent Handler, const TIdHTTPServerLimits& Limits);
  TIdHTTPServerCore(const TIdHTTPServerCore&) = delete;
  TIdHTTPServerCore& operator=(const TIdHTTPServerCore&) = delete;

  // Listens and starts the I/O thread; throws EIdHTTPServerError.
  void Open(const std::string& Address, uint16_t Port);
  // The deactivation sequence of TIdHTTPServer. Not from the I/O thread.
  void Close();
  uint16_t GetBoundPort() const { return BoundPort; }

  // For connections, on the I/O thread:
  const TIdHTTPServerLimits& GetLimits() const { return Limits; }
  bool IsClosing() const { return Closing; }
  void Forget(TConnectionList::iterator Position) { Connections.erase(Position); }
  // Runs the handler for a complete request on a thread of its own, or answers 503.
  void Dispatch(const std::shared_ptr<TIdHTTPConnection>& Connection, TIdHTTPRequestInfo Request);

 private:
  void Accept();
  void OnAccept(beast::error_code Error, tcp::socket Socket);
  // Closes connections that are reading a request or lingering after an answer.
  void CloseIdle();
  void RunHandler(std::shared_ptr<TIdHTTPConnection> Connection, TIdHTTPRequestInfo& Request);
  void HandlerEnded();
  // A handler thread: runs Job, then the jobs handed to it while it waits.
  void Serve(std::function<void()> Job);

  // Constant after construction.
  const TIdHTTPCommandEvent Handler;
  const TIdHTTPServerLimits Limits;

  // Declared before the sockets and timers that belong to it, so it goes after them.
  asio::io_context Io;
  asio::executor_work_guard<asio::io_context::executor_type> Work;

  // Used on the I/O thread only (and by Open before it runs).
  tcp::acceptor Acceptor;
  asio::steady_timer RetryTimer;
  TConnectionList Connections;
  bool Closing = false;  // handlers have been waited for: no more lingering
  uint16_t BoundPort = 0;

  std::thread IoThread;

  std::mutex HandlerMutex;
  std::condition_variable HandlerGone;
  std::condition_variable JobReady;
  int32_t Handlers = 0;                      // protected by HandlerMutex
  int32_t IdleThreads = 0;                   // waiting for a job; protected by HandlerMutex
  std::deque<std::function<void()>> Jobs;    // protected by HandlerMutex
  bool StopIdle = false;                     // protected by HandlerMutex
};

// One client connection: reads one request, hands it on, writes one answer,
// then closes. Every method runs on the I/O thread.
class TIdHTTPConnection : public std::enable_shared_from_this<TIdHTTPConnection> {
 public:
  TIdHTTPConnection(TIdHTTPServerCore& Core, tcp::socket Socket) : Core(Core), Stream(std::move(Socket)) {}
  TIdHTTPConnection(const TIdHTTPConnection&) = delete;
  TIdHTTPConnection& operator=(const TIdHTTPConnection&) = delete;

  void Start(TConnectionList::iterator Where);
  // Writes Message unless an answer has gone out already or the connection is closed.
  void Send(std::shared_ptr<TMessage> Message);
  void Close();
  // Reading a request or lingering: nothing of the owner's is in progress.
  bool IsIdle() const { return State == TState::Reading || State == TState::Lingering; }

 private:
  enum class TState { Reading, Handling, Writing, Lingering, Closed };

  void OnRead(beast::error_code Error, std::size_t Bytes);
  void OnWrite(beast::error_code Error, std::size_t Bytes);
  void Linger();

  TIdHTTPServerCore& Core;
  beast::tcp_stream Stream;
  beast::flat_buffer Buffer;
  std::optional<http::request_parser<http::string_body>> Parser;
  std::shared_ptr<TMessage> Reply;  // kept alive while it is written
  std::array<char, 1024> Discard{};
  TConnectionList::iterator Position;
  TState State = TState::Reading;
};

void TIdHTTPConnection::Start(TConnectionList::iterator Where) {
  Position = Where;
  const TIdHTTPServerLimits& Limits = Core.GetLimits();
  Parser.emplace();
  Parser->header_limit(static_cast<uint32_t>(std::min<std::size_t>(Limits.MaxHeadSize, UINT32_MAX)));
  Parser->body_limit(static_cast<uint64_t>(Limits.MaxBodySize));
  Stream.expires_after(Limits.ReadTimeout);
  http::async_read(Stream, Buffer, *Parser, beast::bind_front_handler(&TIdHTTPConnection::OnRead, shared_from_this()));
}

void TIdHTTPConnection::OnRead(beast::error_code Error, std::size_t /*Bytes*/) {
  if (State != TState::Reading) return;
  if (Error == http::error::header_limit) return Send(StatusMessage(431));
  if (Error == http::error::body_limit) return Send(StatusMessage(413));
  if (Error) return IsMalformed(Error) ? Send(StatusMessage(400)) : Close();
  Stream.expires_never();
  const TRequest& Request = Parser->get();
  const beast::string_view Method = Request.method_string();
  if (Method != "GET" && Method != "HEAD" && Method != "POST") return Send(StatusMessage(405));
  TIdHTTPRequestInfo Info;
  if (!ReadRequestInfo(Request, Info)) return Send(StatusMessage(400));
  State = TState::Handling;
  Core.Dispatch(shared_from_this(), std::move(Info));
}

void TIdHTTPConnection::Send(std::shared_ptr<TMessage> Message) {
  if (State != TState::Reading && State != TState::Handling) return;
  State = TState::Writing;
  Reply = std::move(Message);
  Stream.expires_after(Core.GetLimits().WriteTimeout);
  http::async_write(Stream, *Reply, beast::bind_front_handler(&TIdHTTPConnection::OnWrite, shared_from_this()));
}

void TIdHTTPConnection::OnWrite(beast::error_code Error, std::size_t /*Bytes*/) {
  Reply.reset();
  if (State != TState::Writing) return;
  if (Error || Core.IsClosing()) return Close();
  beast::error_code Ignored;
  Stream.socket().shutdown(tcp::socket::shutdown_send, Ignored);
  State = TState::Lingering;
  Stream.expires_after(LingerTime);
  Linger();
}

void TIdHTTPConnection::Linger() {
  Stream.async_read_some(asio::buffer(Discard), [Self = shared_from_this()](beast::error_code Error, std::size_t) {
    if (Self->State != TState::Lingering) return;
    if (Error) return Self->Close();
    Self->Linger();
  });
}

void TIdHTTPConnection::Close() {
  if (State == TState::Closed) return;
  State = TState::Closed;
  beast::error_code Ignored;
  Stream.socket().close(Ignored);
  Core.Forget(Position);
}

TIdHTTPServerCore::TIdHTTPServerCore(TIdHTTPCommandEvent Handler, const TIdHTTPServerLimits& Limits)
    : Handler(std::move(Handler)), Limits(Limits), Work(Io.get_executor()), Acceptor(Io), RetryTimer(Io) {}

void TIdHTTPServerCore::Open(const std::string& Address, uint16_t Port) {
  const std::string Where = Address + ":" + std::to_string(Port);
  beast::error_code Error;
  const asio::ip::address Ip = asio::ip::make_address(Address, Error);
  if (Error) throw EIdHTTPServerError("Cannot listen on " + Where + ": invalid address");
  const tcp::endpoint Endpoint(Ip, Port);
  auto Check = [&] {
    if (Error) throw EIdHTTPServerError("Cannot listen on " + Where + ": " + Error.message());
  };
  Acceptor.open(Endpoint.protocol(), Error);
  Check();
  Acceptor.set_option(asio::socket_base::reuse_address(true), Error);
  Check();
  Acceptor.bind(Endpoint, Error);
  Check();
  Acceptor.listen(asio::socket_base::max_listen_connections, Error);
  Check();
  BoundPort = Acceptor.local_endpoint(Error).port();
  Check();
  Accept();
  IoThread = std::thread([this] {
    for (;;) {
      try {
        Io.run();
        return;
      } catch (...) {
        // A failure in one connection's step must not end the server.
      }
    }
  });
}

void TIdHTTPServerCore::Close() {
  asio::post(Io, [this] {
    beast::error_code Ignored;
    Acceptor.close(Ignored);
    RetryTimer.cancel();
    CloseIdle();
  });
  {
    std::unique_lock<std::mutex> Lock(HandlerMutex);
    HandlerGone.wait_for(Lock, Limits.DrainTimeout, [this] { return Handlers == 0; });
    StopIdle = true;
  }
  JobReady.notify_all();
  // Answers already on their way are written (each within WriteTimeout); then
  // the I/O thread runs out of work and ends.
  asio::post(Io, [this] {
    Closing = true;
    CloseIdle();
  });
  Work.reset();
  IoThread.join();
}

void TIdHTTPServerCore::CloseIdle() {
  std::vector<std::shared_ptr<TIdHTTPConnection>> Idle;
  for (const std::weak_ptr<TIdHTTPConnection>& Weak : Connections) {
    std::shared_ptr<TIdHTTPConnection> Connection = Weak.lock();
    if (Connection && Connection->IsIdle()) Idle.push_back(std::move(Connection));
  }
  for (const std::shared_ptr<TIdHTTPConnection>& Connection : Idle) Connection->Close();
}

void TIdHTTPServerCore::Accept() {
  Acceptor.async_accept(Io, beast::bind_front_handler(&TIdHTTPServerCore::OnAccept, this));
}

void TIdHTTPServerCore::OnAccept(beast::error_code Error, tcp::socket Socket) {
  if (!Acceptor.is_open()) return;
  if (Error) {
    RetryTimer.expires_after(AcceptRetryDelay);
    RetryTimer.async_wait([this](beast::error_code TimerError) {
      if (!TimerError && Acceptor.is_open()) Accept();
    });
    return;
  }
  if (Connections.size() >= static_cast<std::size_t>(std::max(Limits.MaxConnections, 0))) {
    beast::error_code Ignored;
    Socket.close(Ignored);
  } else {
    auto Connection = std::make_shared<TIdHTTPConnection>(*this, std::move(Socket));
    Connections.push_front(Connection);
    Connection->Start(Connections.begin());
  }
  Accept();
}

void TIdHTTPServerCore::Dispatch(const std::shared_ptr<TIdHTTPConnection>& Connection, TIdHTTPRequestInfo Request) {
  auto SharedRequest = std::make_shared<TIdHTTPRequestInfo>(std::move(Request));
  std::function<void()> Job = [this, Connection, SharedRequest]() mutable { RunHandler(std::move(Connection), *SharedRequest); };
  {
    std::lock_guard<std::mutex> Lock(HandlerMutex);
    if (Handlers >= Limits.MaxHandlerThreads) {
      Job = nullptr;
    } else {
      ++Handlers;
      if (IdleThreads > 0) {
        --IdleThreads;
        Jobs.push_back(std::move(Job));
        JobReady.notify_one();
        return;
      }
    }
  }
  if (!Job) return Connection->Send(StatusMessage(503));
  try {
    std::thread([Self = shared_from_this(), Job = std::move(Job)]() mutable { Self->Serve(std::move(Job)); }).detach();
  } catch (const std::system_error&) {
    HandlerEnded();
    Connection->Send(StatusMessage(503));
  }
}

void TIdHTTPServerCore::Serve(std::function<void()> Job) {
  for (;;) {
    Job();
    Job = nullptr;
    std::unique_lock<std::mutex> Lock(HandlerMutex);
    if (StopIdle || IdleThreads >= Limits.MaxIdleThreads) return;
    ++IdleThreads;
    const bool Got = JobReady.wait_for(Lock, Limits.IdleThreadKeep, [this] { return !Jobs.empty() || StopIdle; });
    if (!Got || Jobs.empty()) {
      --IdleThreads;  // not claimed by Dispatch, which counts down the threads it hands a job
      return;
    }
    Job = std::move(Jobs.front());
    Jobs.pop_front();
  }
}

void TIdHTTPServerCore::RunHandler(std::shared_ptr<TIdHTTPConnection> Connection, TIdHTTPRequestInfo& Request) {
  const bool Head = Request.Command == "HEAD";
  TIdHTTPResponseInfo Response([this, &Connection, Head](const TIdHTTPResponseInfo& Written) {
    auto Message = std::make_shared<TMessage>(BuildMessage(Written, Head));
    asio::post(Io, [Connection, Message] { Connection->Send(Message); });
  });
  auto Fail = [&Response](const std::string& Text) {
    if (Response.HeaderHasBeenWritten()) return;
    Response.SetAuthRealm("");
    Response.SetContentType("");
    Response.SetResponseNo(500);
    Response.SetContentText(Text);
  };
  try {
    if (Handler) Handler(Request, Response);
  } catch (const std::exception& Failure) {
    Fail(Failure.what());
  } catch (...) {
    Fail("Unknown error");
  }
  try {
    Response.WriteContent();
  } catch (...) {
    // Out of memory while building the answer: the connection closes with deactivation.
  }
  Connection.reset();  // before the core can go: its socket belongs to the core's io_context
  HandlerEnded();
}

void TIdHTTPServerCore::HandlerEnded() {
  {
    std::lock_guard<std::mutex> Lock(HandlerMutex);
    --Handlers;
  }
  HandlerGone.notify_all();
}

TIdHTTPServer::TIdHTTPServer() = default;

TIdHTTPServer::~TIdHTTPServer() { SetActive(false); }

void TIdHTTPServer::SetActive(bool Value) {
  if (Value == GetActive()) return;
  if (Value) {
    auto NewCore = std::make_shared<TIdHTTPServerCore>(OnCommandGet, Limits);
    NewCore->Open(BindAddress, DefaultPort);
    Core = std::move(NewCore);
  } else {
    std::shared_ptr<TIdHTTPServerCore> OldCore = std::move(Core);
    OldCore->Close();
  }
}

uint16_t TIdHTTPServer::GetBoundPort() const { return Core ? Core->GetBoundPort() : 0; }
