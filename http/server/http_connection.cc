#include "http/server/http_connection.h"

#include <sys/socket.h>

#include <exception>
#include <utility>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using TErrorCode = boost::system::error_code;

namespace {

const char* const FailureContentType = "text/plain; charset=utf-8";

// After an answer to a client that is still sending, the connection reads and
// drops what comes for this long, so that closing does not reset the answer away.
constexpr std::chrono::milliseconds LingerTime{1000};

bool WouldBlock(const TErrorCode& Error) {
  return Error == asio::error::would_block || Error == asio::error::try_again;
}

}  // namespace

THTTPConnection::THTTPConnection(std::shared_ptr<void> Owner, THTTPServices& Services, THTTPIoThread& Thread,
                                 tcp::socket Socket)
    : Owner(std::move(Owner)),
      Services(Services),
      Thread(Thread),
      Socket(std::move(Socket)),
      ReadDeadline(std::chrono::steady_clock::now() + Services.Limits.ReadTimeout),
      Parser(Services.Limits.MaxHeadSize, Services.Limits.MaxBodySize) {}

void THTTPConnection::Start(TConnectionList::iterator Where) {
  Position = Where;
  TErrorCode Ignored;
  Socket.non_blocking(true, Ignored);
  Read();
}

void THTTPConnection::Read() {
  while (State != TState::Closed && State != TState::Writing) {
    TErrorCode Error;
    const std::size_t Bytes = Socket.read_some(asio::buffer(Thread.Scratch), Error);
    if (WouldBlock(Error)) return WaitReadable();
    if (State == TState::Handling) {
      if (Error) return OnClientEnd(Error);
      if (BodyPending) OnBody(std::string_view(Thread.Scratch.data(), Bytes));
      continue;  // else: bytes after the request are dropped
    }
    if (State == TState::Lingering) {
      if (Error) return Close();
      continue;
    }
    if (Error) return Close();  // the client has gone before its request was whole
    OnBytes(std::string_view(Thread.Scratch.data(), Bytes));
  }
}

void THTTPConnection::WaitReadable() {
  if (Waiting) return;
  Waiting = true;
  if (State == TState::Reading && !Timer) ArmTimer(ReadDeadline);
  Socket.async_wait(tcp::socket::wait_read, [Self = shared_from_this()](TErrorCode WaitError) {
    Self->Waiting = false;
    if (WaitError == asio::error::operation_aborted) return;
    // An error on the socket (a reset, which may come as the wait's own
    // error) ends the client as a read would.
    if (WaitError && Self->State == TState::Handling) return Self->OnClientEnd(WaitError);
    if (!WaitError) Self->Read();
  });
}

void THTTPConnection::OnClientEnd(const TErrorCode& Error) {
  // After the client's end of sending, reads only ever tell that end again:
  // a reset since then shows as the socket's pending error.
  int SocketError = 0;
  socklen_t Length = sizeof SocketError;
  const bool Reset = Error == asio::error::eof &&
                     ::getsockopt(Socket.native_handle(), SOL_SOCKET, SO_ERROR, &SocketError, &Length) == 0 &&
                     SocketError != 0;
  const bool Gone = Error != asio::error::eof || Reset;
  if (!ClientGone->exchange(true) || Gone) Response->ClientEnded(Gone);
  // A request whose body never came whole is no request.
  if (Gone || State != TState::Handling || HandlerAfterBody) return Close();
  // An end of sending only, seen once: nothing is read any more. Whether the
  // client still reads shows when bytes reach it, as a closed socket answers
  // them with a reset: the first bytes of the answer go ahead.
  BodyPending = false;
  SendAnswerStart();
  if (State == TState::Handling) WaitForReset();
}

void THTTPConnection::SendAnswerStart() {
  if (HeadSent > 0 || Response->HeaderHasBeenWritten()) return;  // the answer itself is on its way
  TErrorCode Error;
  HeadSent = Socket.write_some(asio::buffer(HTTPAnswerStart.data(), HTTPAnswerStart.size()), Error);
  if (Error && !WouldBlock(Error)) OnClientEnd(Error);
}

void THTTPConnection::WaitForReset() {
  // Only an error or a hang-up ends this wait; readiness to read, which the
  // end of sending leaves for good, does not.
  Socket.async_wait(tcp::socket::wait_error, [Self = shared_from_this()](TErrorCode WaitError) {
    if (WaitError == asio::error::operation_aborted || Self->State != TState::Handling) return;
    Self->OnClientEnd(asio::error::connection_reset);
  });
}

void THTTPConnection::SendContinue() {
  if (ContinueSent) return;
  ContinueSent = true;
  TErrorCode Error;
  // Short enough for any socket's empty send buffer: never half written.
  Socket.write_some(asio::buffer(HTTPContinueAnswer.data(), HTTPContinueAnswer.size()), Error);
  if (Error && !WouldBlock(Error)) OnClientEnd(Error);
}

void THTTPConnection::OnBytes(std::string_view Bytes) {
  if (!Pending.empty()) {
    Pending.append(Bytes);
    Bytes = Pending;
  }
  const std::size_t Taken = Parser.Put(Bytes);
  switch (Parser.State()) {
    case THTTPParseState::psIncomplete:
      Pending = std::string(Bytes.substr(Taken));  // Bytes may point into Pending
      return;
    case THTTPParseState::psComplete:
      Pending = std::string();
      return OnRequest(false);
    case THTTPParseState::psHeadComplete: {
      const std::string Rest(Bytes.substr(Taken));  // Bytes may point into Pending
      Pending = std::string();
      OnRequest(true);
      if (BodyPending && !Rest.empty()) OnBody(Rest);
      return;
    }
    case THTTPParseState::psBadRequest:
      return Send(StatusAnswer(400, Thread.Date.Now()));
    case THTTPParseState::psNotAllowed:
      return Send(StatusAnswer(405, Thread.Date.Now()));
    case THTTPParseState::psBodyTooLarge:
      return Send(StatusAnswer(413, Thread.Date.Now()));
    case THTTPParseState::psURITooLong:
      return Send(StatusAnswer(414, Thread.Date.Now()));
    case THTTPParseState::psHeadTooLarge:
      return Send(StatusAnswer(431, Thread.Date.Now()));
  }
}

void THTTPConnection::OnBody(std::string_view Bytes) {
  if (!Pending.empty()) {
    Pending.append(Bytes);
    Bytes = Pending;
  }
  const std::size_t Taken = Parser.Put(Bytes);
  if (Parser.State() == THTTPParseState::psIncomplete) {
    Pending = std::string(Bytes.substr(Taken));  // Bytes may point into Pending
    return;
  }
  Pending = std::string();
  BodyPending = false;
  if (Parser.State() != THTTPParseState::psComplete) {
    const int32_t Status = Parser.State() == THTTPParseState::psBodyTooLarge ? 413 : 400;
    if (HandlerAfterBody) {
      HandlerAfterBody = false;
      return Send(StatusAnswer(Status, Thread.Date.Now()));
    }
    // A deferred answer that has been given (its command ran from the head)
    // goes out as it is; a disconnected one closes.
    if (!Response->TakeOver()) return;
    // Otherwise the request is withdrawn as if its client had gone, and the
    // client, asked for a body that is no body, is told so.
    ClientGone->store(true);
    Response->ClientEnded(true);
    return Send(StatusAnswer(Status, Thread.Date.Now()));
  }
  if (HandlerAfterBody) {
    HandlerAfterBody = false;
    StartHandler();
  }
}

void THTTPConnection::OnRequest(bool HeadOnly) {
  State = TState::Handling;
  if (Timer) Timer->cancel();
  TIdHTTPRequestInfo& Request = Parser.Info();
  Head = Request.Command == "HEAD";
  Response.emplace([this](const TIdHTTPResponseInfo* Written) { Deliver(Written); }, ClientGone,
                   [Weak = weak_from_this(), this]() -> std::shared_ptr<TIdHTTPResponseInfo> {
                     std::shared_ptr<THTTPConnection> Self = Weak.lock();
                     return Self ? std::shared_ptr<TIdHTTPResponseInfo>(Self, &*Response) : nullptr;
                   });
  bool PassOn = !Services.Route;
  bool Failed = false;
  try {
    if (Services.Route) PassOn = Services.Route(Request, *Response);
  } catch (const std::exception& Failure) {
    Failed = true;
    Fail(Failure.what());
  } catch (...) {
    Failed = true;
    Fail("Unknown error");
  }
  const bool Later = !Failed && (Response->IsDeferred() || (PassOn && Services.Handler));
  if (!Later) return Response->WriteContent();  // known now: the body, if any, is not read
  if (HeadOnly) {
    // The answer needs the request to go on: the client may send its body.
    SendContinue();
    Parser.ReadBody();
    BodyPending = true;
  }
  if (!Response->IsDeferred()) {
    if (HeadOnly) {
      HandlerAfterBody = true;
    } else {
      StartHandler();
    }
  }
  Read();  // watches for the client giving up while the answer is worked out
}

void THTTPConnection::StartHandler() {
  const bool Taken = Services.Pool->Run([Self = shared_from_this()] { Self->RunHandler(); });
  if (!Taken && !Response->HeaderHasBeenWritten()) {
    Response->SetAuthRealm("");
    Response->SetContentText("");
    Response->SetResponseNo(503);
    Response->WriteContent();
  }
}

void THTTPConnection::RunHandler() {
  try {
    Services.Handler(Parser.Info(), *Response);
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

void THTTPConnection::Fail(const std::string& Text) {
  if (Response->HeaderHasBeenWritten()) return;
  Response->SetAuthRealm("");
  Response->SetContentType(FailureContentType);
  Response->SetResponseNo(500);
  Response->SetContentText(Text);
}

void THTTPConnection::Deliver(const TIdHTTPResponseInfo* Written) {
  const bool OnIoThread = Thread.Io.get_executor().running_in_this_thread();
  if (Written == nullptr) {
    if (OnIoThread) return Close();
    std::weak_ptr<THTTPConnection> Weak = weak_from_this();
    return asio::post(Thread.Io, [Weak] {
      if (auto Self = Weak.lock()) Self->Close();
    });
  }
  THTTPAnswerFields Fields;
  Fields.Status = Written->GetResponseNo();
  Fields.ContentType = Written->GetContentType();
  Fields.Realm = Written->GetAuthRealm();
  Fields.Body = Written->GetContentText();
  Fields.Head = Head;
  if (OnIoThread) return Send(BuildAnswer(Fields, Thread.Date.Now()));
  // Weak: a posted answer must not keep the connection, and so the core and
  // this io_context, alive once the I/O thread has ended.
  std::weak_ptr<THTTPConnection> Weak = weak_from_this();
  asio::post(Thread.Io, [Weak, Reply = BuildAnswer(Fields, FormatHttpDate(std::time(nullptr)))]() mutable {
    if (auto Self = Weak.lock()) Self->Send(std::move(Reply));
  });
}

void THTTPConnection::Send(THTTPAnswer Reply) {
  if (State != TState::Reading && State != TState::Handling) return;
  State = TState::Writing;
  Answer = std::move(Reply);
  // Every answer starts with the bytes that went ahead, if any did.
  Answer.Head.erase(0, HeadSent);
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
  ArmTimer(std::chrono::steady_clock::now() + Services.Limits.WriteTimeout);
  asio::async_write(Socket, Rest, [Self = shared_from_this()](TErrorCode WriteError, std::size_t) {
    if (Self->State != TState::Writing) return;
    if (WriteError) return Self->Close();
    Self->OnWritten();
  });
}

void THTTPConnection::OnWritten() {
  Answer = THTTPAnswer();
  TErrorCode Error;
  const std::size_t Unread = Socket.available(Error);
  if (Error || Thread.Closing || Unread == 0) return Close();
  Socket.shutdown(tcp::socket::shutdown_send, Error);
  State = TState::Lingering;
  ArmTimer(std::chrono::steady_clock::now() + LingerTime);
  Read();
}

void THTTPConnection::ArmTimer(std::chrono::steady_clock::time_point Deadline) {
  if (!Timer) Timer.emplace(Thread.Io);
  Timer->expires_at(Deadline);
  Timer->async_wait([Self = shared_from_this()](TErrorCode Error) {
    if (Error || Self->State == TState::Handling) return;
    if (Self->Timer->expiry() <= std::chrono::steady_clock::now()) Self->Close();
  });
}

void THTTPConnection::Close() {
  if (State == TState::Closed) return;
  State = TState::Closed;
  if (Timer) Timer->cancel();
  TErrorCode Ignored;
  Socket.close(Ignored);
  --Services.ConnectionCount;
  Thread.Connections.erase(Position);  // may release this connection: last
}

