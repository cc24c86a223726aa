#include "platform/http_component.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <list>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>

#include "platform/http_handler_pool.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using TErrorCode = boost::system::error_code;

namespace {

const char* const FailureContentType = "text/plain; charset=utf-8";

// After an answer to a client that is still sending, the connection reads and
// drops what comes for this long, so that closing does not reset the answer away.
constexpr std::chrono::milliseconds LingerTime{1000};

// After a failed accept (no file descriptors left, say): pause instead of spinning.
constexpr std::chrono::milliseconds AcceptRetryDelay{100};

// Connections taken from the accept queue at once before waiting again.
constexpr int32_t AcceptBatch = 16;

// Bytes read from a socket at a time, into the I/O thread's buffer.
constexpr std::size_t ReadChunk = 16 * 1024;

bool WouldBlock(const TErrorCode& Error) {
  return Error == asio::error::would_block || Error == asio::error::try_again;
}

}  // namespace

TIdHTTPResponseInfo::TIdHTTPResponseInfo(TWriter Writer, std::shared_ptr<const std::atomic<bool>> Closed)
    : Writer(std::move(Writer)), Closed(std::move(Closed)) {}

void TIdHTTPResponseInfo::WriteContent() {
  if (Written) return;
  Written = true;
  if (Writer) Writer(this);
}

void TIdHTTPResponseInfo::Disconnect() {
  if (Written) return;
  Written = true;
  if (Writer) Writer(nullptr);
}

class TIdHTTPConnection;
using TConnectionList = std::list<std::shared_ptr<TIdHTTPConnection>>;

// One I/O thread: its io_context, its listening socket, its connections.
// Everything but Io's post and Thread is used on the thread itself only.
struct TIdHTTPIoThread {
  TIdHTTPIoThread() : Io(1), Work(Io.get_executor()), Acceptor(Io), RetryTimer(Io) {}

  asio::io_context Io;
  asio::executor_work_guard<asio::io_context::executor_type> Work;
  tcp::acceptor Acceptor;
  asio::steady_timer RetryTimer;
  TConnectionList Connections;  // each open connection, until it closes
  TIdHTTPDateCache Date;
  std::array<char, ReadChunk> Scratch{};
  bool Closing = false;  // handlers have been waited for: no more lingering
  std::thread Thread;
};

class TIdHTTPServerCore : public std::enable_shared_from_this<TIdHTTPServerCore> {
 public:
  TIdHTTPServerCore(TIdHTTPRouteEvent Route, TIdHTTPCommandEvent Handler, const TIdHTTPServerLimits& Limits);
  TIdHTTPServerCore(const TIdHTTPServerCore&) = delete;
  TIdHTTPServerCore& operator=(const TIdHTTPServerCore&) = delete;

  // Listens and starts the I/O threads; throws EIdHTTPServerError.
  void Open(const std::string& Address, uint16_t Port);
  // The deactivation sequence of TIdHTTPServer. Not from an I/O thread.
  void Close();
  uint16_t GetBoundPort() const { return BoundPort; }

  // For connections.
  const TIdHTTPServerLimits Limits;
  const TIdHTTPRouteEvent Route;
  const TIdHTTPCommandEvent Handler;
  const std::shared_ptr<TIdHTTPHandlerPool> Pool;
  std::atomic<int32_t> ConnectionCount{0};

 private:
  void Accept(TIdHTTPIoThread& Thread);
  void OnAccept(TIdHTTPIoThread& Thread, TErrorCode Error, tcp::socket Socket);
  void Adopt(TIdHTTPIoThread& Thread, tcp::socket Socket);
  // Closes connections that are reading a request or lingering after an
  // answer; with Handling also those whose handler still runs.
  static void CloseIdle(TIdHTTPIoThread& Thread, bool Handling);

  std::vector<std::unique_ptr<TIdHTTPIoThread>> IoThreads;
  uint16_t BoundPort = 0;
};

// One client connection: reads one request, answers it or hands it on,
// writes one answer, then closes. Every method but Deliver and RunHandler
// runs on the connection's I/O thread.
class TIdHTTPConnection : public std::enable_shared_from_this<TIdHTTPConnection> {
 public:
  TIdHTTPConnection(std::shared_ptr<TIdHTTPServerCore> Core, TIdHTTPIoThread& Thread, tcp::socket Socket);
  TIdHTTPConnection(const TIdHTTPConnection&) = delete;
  TIdHTTPConnection& operator=(const TIdHTTPConnection&) = delete;

  void Start(TConnectionList::iterator Where);
  void Close();
  // Reading a request or lingering: nothing of the owner's is in progress.
  bool IsIdle() const { return State == TState::Reading || State == TState::Lingering; }
  bool IsWriting() const { return State == TState::Writing; }
  // On the handler thread that took the request.
  void RunHandler();

 private:
  enum class TState { Reading, Handling, Writing, Lingering, Closed };

  // Reads what is there, then waits until more comes.
  void Read();
  void OnBytes(std::string_view Bytes);
  void OnRequest();
  // The answer in Response (nullptr: none, close), from any thread.
  void Deliver(const TIdHTTPResponseInfo* Response);
  void Send(TIdHTTPAnswer Answer);
  void OnWritten();
  void ArmTimer(std::chrono::steady_clock::time_point Deadline);
  void Fail(const std::string& Text);

  const std::shared_ptr<TIdHTTPServerCore> Core;  // first: the socket goes before its io_context
  TIdHTTPIoThread& Thread;
  tcp::socket Socket;
  std::optional<asio::steady_timer> Timer;  // made when a wait is needed
  const std::chrono::steady_clock::time_point ReadDeadline;
  TIdHTTPRequestParser Parser;
  std::string Pending;  // the bytes of an incomplete head
  std::shared_ptr<std::atomic<bool>> ClientGone = std::make_shared<std::atomic<bool>>(false);
  std::optional<TIdHTTPResponseInfo> Response;  // from the complete request on
  TIdHTTPAnswer Answer;                         // kept while it is written
  TConnectionList::iterator Position;
  TState State = TState::Reading;
  bool Waiting = false;  // a wait for readability is on its way
  bool Head = false;
};

TIdHTTPConnection::TIdHTTPConnection(std::shared_ptr<TIdHTTPServerCore> Core, TIdHTTPIoThread& Thread,
                                     tcp::socket Socket)
    : Core(std::move(Core)),
      Thread(Thread),
      Socket(std::move(Socket)),
      ReadDeadline(std::chrono::steady_clock::now() + this->Core->Limits.ReadTimeout),
      Parser(this->Core->Limits.MaxHeadSize, this->Core->Limits.MaxBodySize) {}

void TIdHTTPConnection::Start(TConnectionList::iterator Where) {
  Position = Where;
  TErrorCode Ignored;
  Socket.non_blocking(true, Ignored);
  Read();
}

void TIdHTTPConnection::Read() {
  while (State != TState::Closed && State != TState::Writing) {
    TErrorCode Error;
    const std::size_t Bytes = Socket.read_some(asio::buffer(Thread.Scratch), Error);
    if (WouldBlock(Error)) {
      if (Waiting) return;
      Waiting = true;
      if (State == TState::Reading && !Timer) ArmTimer(ReadDeadline);
      Socket.async_wait(tcp::socket::wait_read, [Self = shared_from_this()](TErrorCode WaitError) {
        Self->Waiting = false;
        if (!WaitError) Self->Read();
      });
      return;
    }
    if (State == TState::Handling) {
      // A client that ends its side has given its request up.
      if (Error) return ClientGone->store(true);
      continue;
    }
    if (State == TState::Lingering) {
      if (Error) return Close();
      continue;
    }
    if (Error) return Close();  // the client has gone before its request was whole
    OnBytes(std::string_view(Thread.Scratch.data(), Bytes));
  }
}

void TIdHTTPConnection::OnBytes(std::string_view Bytes) {
  if (!Pending.empty()) {
    Pending.append(Bytes);
    Bytes = Pending;
  }
  const std::size_t Taken = Parser.Put(Bytes);
  switch (Parser.State()) {
    case TIdHTTPParseState::psIncomplete:
      Pending = std::string(Bytes.substr(Taken));  // Bytes may point into Pending
      return;
    case TIdHTTPParseState::psComplete:
      Pending = std::string();
      return OnRequest();
    case TIdHTTPParseState::psBadRequest:
      return Send(StatusAnswer(400, Thread.Date.Now()));
    case TIdHTTPParseState::psNotAllowed:
      return Send(StatusAnswer(405, Thread.Date.Now()));
    case TIdHTTPParseState::psBodyTooLarge:
      return Send(StatusAnswer(413, Thread.Date.Now()));
    case TIdHTTPParseState::psHeadTooLarge:
      return Send(StatusAnswer(431, Thread.Date.Now()));
  }
}

void TIdHTTPConnection::OnRequest() {
  State = TState::Handling;
  if (Timer) Timer->cancel();
  TIdHTTPRequestInfo& Request = Parser.Info();
  Head = Request.Command == "HEAD";
  Response.emplace([this](const TIdHTTPResponseInfo* Written) { Deliver(Written); }, ClientGone);
  bool PassOn = !Core->Route;
  try {
    if (Core->Route) PassOn = Core->Route(Request, *Response);
  } catch (const std::exception& Failure) {
    Fail(Failure.what());
  } catch (...) {
    Fail("Unknown error");
  }
  if (!PassOn) return Response->WriteContent();
  if (!Core->Handler) return Response->WriteContent();
  const bool Taken = Core->Pool->Run([Self = shared_from_this()] { Self->RunHandler(); });
  if (!Taken && !Response->HeaderHasBeenWritten()) {
    Response->SetAuthRealm("");
    Response->SetContentText("");
    Response->SetResponseNo(503);
    return Response->WriteContent();
  }
  Read();  // watches for the client giving up while the handler runs
}

void TIdHTTPConnection::RunHandler() {
  try {
    Core->Handler(Parser.Info(), *Response);
  } catch (const std::exception& Failure) {
    Fail(Failure.what());
  } catch (...) {
    Fail("Unknown error");
  }
  try {
    Response->WriteContent();
  } catch (...) {
    // Out of memory while building the answer: the connection closes with deactivation.
  }
}

void TIdHTTPConnection::Fail(const std::string& Text) {
  if (Response->HeaderHasBeenWritten()) return;
  Response->SetAuthRealm("");
  Response->SetContentType(FailureContentType);
  Response->SetResponseNo(500);
  Response->SetContentText(Text);
}

void TIdHTTPConnection::Deliver(const TIdHTTPResponseInfo* Written) {
  const bool OnIoThread = Thread.Io.get_executor().running_in_this_thread();
  if (Written == nullptr) {
    if (OnIoThread) return Close();
    std::weak_ptr<TIdHTTPConnection> Weak = weak_from_this();
    return asio::post(Thread.Io, [Weak] {
      if (auto Self = Weak.lock()) Self->Close();
    });
  }
  TIdHTTPAnswerFields Fields;
  Fields.Status = Written->GetResponseNo();
  Fields.ContentType = Written->GetContentType();
  Fields.Realm = Written->GetAuthRealm();
  Fields.Body = Written->GetContentText();
  Fields.Head = Head;
  if (OnIoThread) return Send(BuildAnswer(Fields, Thread.Date.Now()));
  // Weak: a posted answer must not keep the connection, and so the core and
  // this io_context, alive once the I/O thread has ended.
  std::weak_ptr<TIdHTTPConnection> Weak = weak_from_this();
  asio::post(Thread.Io, [Weak, Reply = BuildAnswer(Fields, FormatHttpDate(std::time(nullptr)))]() mutable {
    if (auto Self = Weak.lock()) Self->Send(std::move(Reply));
  });
}

void TIdHTTPConnection::Send(TIdHTTPAnswer Reply) {
  if (State != TState::Reading && State != TState::Handling) return;
  State = TState::Writing;
  Answer = std::move(Reply);
  const std::array<asio::const_buffer, 2> Buffers{asio::buffer(Answer.Head), asio::buffer(Answer.Body)};
  TErrorCode Error;
  const std::size_t Sent = Socket.write_some(Buffers, Error);
  if (Error && !WouldBlock(Error)) return Close();
  const std::size_t HeadSize = Answer.Head.size();
  if (Sent == HeadSize + Answer.Body.size()) return OnWritten();
  // The rest once the client takes it.
  std::array<asio::const_buffer, 2> Rest = Buffers;
  if (Sent < HeadSize) {
    Rest[0] += Sent;
  } else {
    Rest[0] = asio::const_buffer();
    Rest[1] += Sent - HeadSize;
  }
  ArmTimer(std::chrono::steady_clock::now() + Core->Limits.WriteTimeout);
  asio::async_write(Socket, Rest, [Self = shared_from_this()](TErrorCode WriteError, std::size_t) {
    if (Self->State != TState::Writing) return;
    if (WriteError) return Self->Close();
    Self->OnWritten();
  });
}

void TIdHTTPConnection::OnWritten() {
  Answer = TIdHTTPAnswer();
  TErrorCode Error;
  const std::size_t Unread = Socket.available(Error);
  if (Error || Thread.Closing || Unread == 0) return Close();
  Socket.shutdown(tcp::socket::shutdown_send, Error);
  State = TState::Lingering;
  ArmTimer(std::chrono::steady_clock::now() + LingerTime);
  Read();
}

void TIdHTTPConnection::ArmTimer(std::chrono::steady_clock::time_point Deadline) {
  if (!Timer) Timer.emplace(Thread.Io);
  Timer->expires_at(Deadline);
  Timer->async_wait([Self = shared_from_this()](TErrorCode Error) {
    if (Error || Self->State == TState::Handling) return;
    if (Self->Timer->expiry() <= std::chrono::steady_clock::now()) Self->Close();
  });
}

void TIdHTTPConnection::Close() {
  if (State == TState::Closed) return;
  State = TState::Closed;
  if (Timer) Timer->cancel();
  TErrorCode Ignored;
  Socket.close(Ignored);
  --Core->ConnectionCount;
  Thread.Connections.erase(Position);  // may release this connection: last
}

TIdHTTPServerCore::TIdHTTPServerCore(TIdHTTPRouteEvent Route, TIdHTTPCommandEvent Handler,
                                     const TIdHTTPServerLimits& Limits)
    : Limits(Limits),
      Route(std::move(Route)),
      Handler(std::move(Handler)),
      Pool(std::make_shared<TIdHTTPHandlerPool>(Limits.MaxHandlerThreads, Limits.MaxIdleThreads, Limits.IdleThreadKeep)) {}

void TIdHTTPServerCore::Open(const std::string& Address, uint16_t Port) {
  const std::string Where = Address + ":" + std::to_string(Port);
  TErrorCode Error;
  const asio::ip::address Ip = asio::ip::make_address(Address, Error);
  if (Error) throw EIdHTTPServerError("Cannot listen on " + Where + ": invalid address");
  auto Check = [&] {
    if (Error) throw EIdHTTPServerError("Cannot listen on " + Where + ": " + Error.message());
  };
  // Every I/O thread listens on a socket of its own that shares the port
  // (SO_REUSEPORT). Sharing must not let a second server in beside one that
  // listens already: a socket bound without sharing claims the port first,
  // which fails when anyone listens there.
  asio::io_context ProbeIo;
  tcp::acceptor Probe(ProbeIo);
  Probe.open(Ip.is_v4() ? tcp::v4() : tcp::v6(), Error);
  Check();
  Probe.set_option(asio::socket_base::reuse_address(true), Error);
  Check();
  Probe.bind(tcp::endpoint(Ip, Port), Error);
  Check();
  const tcp::endpoint Endpoint(Ip, Probe.local_endpoint(Error).port());
  Check();
  const int32_t Count = Limits.IoThreads > 0 ? Limits.IoThreads
                                             : static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
  for (int32_t I = 0; I < Count; ++I) {
    auto Thread = std::make_unique<TIdHTTPIoThread>();
    tcp::acceptor& Acceptor = Thread->Acceptor;
    Acceptor.open(Endpoint.protocol(), Error);
    Check();
    Acceptor.set_option(asio::socket_base::reuse_address(true), Error);
    Check();
    const int One = 1;
    if (::setsockopt(Acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &One, sizeof(One)) != 0) {
      Error.assign(errno, boost::system::system_category());
      Check();
    }
    // Accept a connection once its request is there (or after the read time-out).
    const int DeferSeconds = 1;
    ::setsockopt(Acceptor.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &DeferSeconds, sizeof(DeferSeconds));
    Acceptor.bind(Endpoint, Error);
    Check();
    Acceptor.listen(asio::socket_base::max_listen_connections, Error);
    Check();
    Acceptor.non_blocking(true, Error);
    Check();
    IoThreads.push_back(std::move(Thread));
  }
  BoundPort = Endpoint.port();
  try {
    for (const std::unique_ptr<TIdHTTPIoThread>& Thread : IoThreads) {
      Accept(*Thread);
      TIdHTTPIoThread* Self = Thread.get();
      Thread->Thread = std::thread([Self] {
        for (;;) {
          try {
            Self->Io.run();
            return;
          } catch (...) {
            // A failure in one connection's step must not end the server.
          }
        }
      });
    }
  } catch (const std::system_error& Failure) {
    Close();
    throw EIdHTTPServerError("Cannot listen on " + Where + ": " + Failure.what());
  }
}

void TIdHTTPServerCore::Close() {
  for (const std::unique_ptr<TIdHTTPIoThread>& Thread : IoThreads) {
    asio::post(Thread->Io, [Self = Thread.get()] {
      TErrorCode Ignored;
      Self->Acceptor.close(Ignored);
      Self->RetryTimer.cancel();
      CloseIdle(*Self, false);
    });
  }
  // From here on no handler starts; the running ones may answer.
  Pool->Close(Limits.DrainTimeout);
  // Answers already on their way are written (each within WriteTimeout); the
  // connections of handlers still running close, their answers dropped; then
  // each I/O thread runs out of work and ends.
  for (const std::unique_ptr<TIdHTTPIoThread>& Thread : IoThreads) {
    asio::post(Thread->Io, [Self = Thread.get()] {
      Self->Closing = true;
      CloseIdle(*Self, true);
    });
    Thread->Work.reset();
  }
  for (const std::unique_ptr<TIdHTTPIoThread>& Thread : IoThreads) {
    if (Thread->Thread.joinable()) Thread->Thread.join();
  }
}

void TIdHTTPServerCore::CloseIdle(TIdHTTPIoThread& Thread, bool Handling) {
  std::vector<std::shared_ptr<TIdHTTPConnection>> Idle;
  for (const std::shared_ptr<TIdHTTPConnection>& Connection : Thread.Connections) {
    if (Connection->IsIdle() || (Handling && !Connection->IsWriting())) Idle.push_back(Connection);
  }
  for (const std::shared_ptr<TIdHTTPConnection>& Connection : Idle) Connection->Close();
}

void TIdHTTPServerCore::Accept(TIdHTTPIoThread& Thread) {
  Thread.Acceptor.async_accept(Thread.Io, [this, &Thread](TErrorCode Error, tcp::socket Socket) {
    OnAccept(Thread, Error, std::move(Socket));
  });
}

void TIdHTTPServerCore::OnAccept(TIdHTTPIoThread& Thread, TErrorCode Error, tcp::socket Socket) {
  if (!Thread.Acceptor.is_open()) return;
  if (Error) {
    Thread.RetryTimer.expires_after(AcceptRetryDelay);
    Thread.RetryTimer.async_wait([this, &Thread](TErrorCode TimerError) {
      if (!TimerError && Thread.Acceptor.is_open()) Accept(Thread);
    });
    return;
  }
  Adopt(Thread, std::move(Socket));
  // More may be waiting: take them without another round through the loop.
  for (int32_t I = 0; I < AcceptBatch && Thread.Acceptor.is_open(); ++I) {
    tcp::socket Next = Thread.Acceptor.accept(Thread.Io, Error);
    if (Error) break;
    Adopt(Thread, std::move(Next));
  }
  Accept(Thread);
}

void TIdHTTPServerCore::Adopt(TIdHTTPIoThread& Thread, tcp::socket Socket) {
  if (ConnectionCount.load() >= std::max(Limits.MaxConnections, 0)) {
    TErrorCode Ignored;
    Socket.close(Ignored);
    return;
  }
  ++ConnectionCount;
  auto Connection = std::make_shared<TIdHTTPConnection>(shared_from_this(), Thread, std::move(Socket));
  Thread.Connections.push_front(Connection);
  Connection->Start(Thread.Connections.begin());
}

TIdHTTPServer::TIdHTTPServer() = default;

TIdHTTPServer::~TIdHTTPServer() { SetActive(false); }

void TIdHTTPServer::SetActive(bool Value) {
  if (Value == GetActive()) return;
  if (Value) {
    auto NewCore = std::make_shared<TIdHTTPServerCore>(OnCommandRoute, OnCommandGet, Limits);
    NewCore->Open(BindAddress, DefaultPort);
    Core = std::move(NewCore);
  } else {
    std::shared_ptr<TIdHTTPServerCore> OldCore = std::move(Core);
    OldCore->Close();
  }
}

uint16_t TIdHTTPServer::GetBoundPort() const { return Core ? Core->GetBoundPort() : 0; }
