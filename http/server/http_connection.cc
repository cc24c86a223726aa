#include "http/server/http_connection.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include <exception>
#include <utility>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using TErrorCode = boost::system::error_code;

namespace {

// After an answer to a client that is still sending, the connection reads and
// drops what comes for this long, so that closing does not reset the answer away.
constexpr std::chrono::milliseconds kLingerTime{1000};

bool WouldBlock(const TErrorCode& Error) {
  return Error == asio::error::would_block || Error == asio::error::try_again;
}

}  // namespace

THTTPConnection::THTTPConnection(std::shared_ptr<void> Owner, THTTPServices& Services, THTTPIoThread& Thread, int Fd)
    : Owner(std::move(Owner)),
      Services(Services),
      Thread(Thread),
      Fd(Fd),
      Socket(Thread.Io),
      ReadDeadline(std::chrono::steady_clock::now() + Services.Limits.ReadTimeout),
      Parser(Services.Limits.MaxHeadSize, Services.Limits.MaxBodySize) {}

void THTTPConnection::Start(TConnectionList::iterator Where) {
  Position = Where;
  Read();
}

tcp::socket& THTTPConnection::Watched() {
  // A socket that the reactor cannot take (it is out of memory) stays
  // closed: a wait on it fails at once, and the failure or the connection's
  // timer closes the connection.
  if (!Socket.is_open()) {
    TErrorCode Ignored;
    Socket.assign(Thread.Protocol, Fd, Ignored);
  }
  return Socket;
}

std::size_t THTTPConnection::ReadSome(TErrorCode& Error) {
  for (;;) {
    const ssize_t Bytes = ::recv(Fd, Thread.Scratch.data(), Thread.Scratch.size(), 0);
    if (Bytes > 0) {
      if (static_cast<std::size_t>(Bytes) == Thread.Scratch.size()) MayHaveUnread = true;
      Error = TErrorCode();
      return static_cast<std::size_t>(Bytes);
    }
    if (Bytes == 0) {
      Error = asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    Error.assign(errno, asio::error::get_system_category());
    return 0;
  }
}

std::size_t THTTPConnection::WriteSome(const asio::const_buffer* Buffers, std::size_t Count, TErrorCode& Error,
                                       int Flags) {
  std::array<iovec, 2> Parts{};
  std::size_t Used = 0;
  for (std::size_t I = 0; I < Count && Used < Parts.size(); ++I) {
    if (Buffers[I].size() == 0) continue;
    Parts[Used].iov_base = const_cast<void*>(Buffers[I].data());
    Parts[Used].iov_len = Buffers[I].size();
    ++Used;
  }
  msghdr Message{};
  Message.msg_iov = Parts.data();
  Message.msg_iovlen = Used;
  for (;;) {
    const ssize_t Bytes = ::sendmsg(Fd, &Message, MSG_NOSIGNAL | Flags);
    if (Bytes >= 0) {
      Error = TErrorCode();
      return static_cast<std::size_t>(Bytes);
    }
    if (errno == EINTR) continue;
    Error.assign(errno, asio::error::get_system_category());
    return 0;
  }
}

void THTTPConnection::Read() {
  while (State != TState::kClosed && State != TState::kWriting) {
    TErrorCode Error;
    const std::size_t Bytes = ReadSome(Error);
    if (WouldBlock(Error)) return WaitReadable();
    if (State == TState::kHandling) {
      if (Error) return OnClientEnd(Error);
      if (BodyPending) {
        OnBody(std::string_view(Thread.Scratch.data(), Bytes));
      } else {
        MayHaveUnread = true;  // bytes after the request are dropped; more may follow
      }
      continue;
    }
    if (State == TState::kLingering) {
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
  if (State == TState::kReading && !Timer) ArmTimer(ReadDeadline);
  Watched().async_wait(tcp::socket::wait_read, [Self = shared_from_this()](TErrorCode WaitError) {
    Self->Waiting = false;
    if (WaitError == asio::error::operation_aborted) return;
    // An error on the socket (a reset, which may come as the wait's own
    // error) ends the client as a read would.
    if (WaitError && Self->State == TState::kHandling) return Self->OnClientEnd(WaitError);
    if (!WaitError) Self->Read();
  });
}

void THTTPConnection::OnClientEnd(const TErrorCode& Error) {
  // After the client's end of sending, reads only ever tell that end again:
  // a reset since then shows as the socket's pending error.
  int SocketError = 0;
  socklen_t Length = sizeof SocketError;
  const bool Reset = Error == asio::error::eof &&
                     ::getsockopt(Fd, SOL_SOCKET, SO_ERROR, &SocketError, &Length) == 0 &&
                     SocketError != 0;
  const bool Gone = Error != asio::error::eof || Reset;
  if (!ClientGone->exchange(true) || Gone) Response->ClientEnded(Gone);
  // A request whose body never came whole is no request.
  if (Gone || State != TState::kHandling) return Close();
  // An end of sending only, seen once: nothing is read any more. Whether the
  // client still reads shows when bytes reach it, as a closed socket answers
  // them with a reset: the first bytes of the answer go ahead.
  BodyPending = false;
  SendAnswerStart();
  if (State == TState::kHandling) WaitForReset();
}

void THTTPConnection::SendAnswerStart() {
  if (HeadSent > 0 || Response->HeaderHasBeenWritten()) return;  // the answer itself is on its way
  TErrorCode Error;
  const asio::const_buffer Start = asio::buffer(kHTTPAnswerStart.data(), kHTTPAnswerStart.size());
  HeadSent = WriteSome(&Start, 1, Error);
  if (Error && !WouldBlock(Error)) OnClientEnd(Error);
}

void THTTPConnection::WaitForReset() {
  // Only an error or a hang-up ends this wait; readiness to read, which the
  // end of sending leaves for good, does not.
  Watched().async_wait(tcp::socket::wait_error, [Self = shared_from_this()](TErrorCode WaitError) {
    if (WaitError == asio::error::operation_aborted || Self->State != TState::kHandling) return;
    Self->OnClientEnd(asio::error::connection_reset);
  });
}

void THTTPConnection::SendContinue() {
  if (ContinueSent) return;
  ContinueSent = true;
  TErrorCode Error;
  // Short enough for any socket's empty send buffer: never half written.
  const asio::const_buffer Continue = asio::buffer(kHTTPContinueAnswer.data(), kHTTPContinueAnswer.size());
  WriteSome(&Continue, 1, Error);
  if (Error && !WouldBlock(Error)) OnClientEnd(Error);
}

void THTTPConnection::OnBytes(std::string_view Bytes) {
  if (!Pending.empty()) {
    Pending.append(Bytes);
    Bytes = Pending;
  }
  const std::size_t Taken = Parser.Put(Bytes);
  switch (Parser.State()) {
    case THTTPParseState::kIncomplete:
      Pending = std::string(Bytes.substr(Taken));  // Bytes may point into Pending
      return;
    case THTTPParseState::kComplete:
      if (Taken != Bytes.size()) MayHaveUnread = true;  // bytes after the request are dropped
      Pending = std::string();
      return OnRequest(false);
    case THTTPParseState::kHeadComplete: {
      const std::string Rest(Bytes.substr(Taken));  // Bytes may point into Pending
      Pending = std::string();
      OnRequest(true);
      if (BodyPending && !Rest.empty()) OnBody(Rest);
      return;
    }
    case THTTPParseState::kBadRequest:
      return Send(StatusAnswer(400, Thread.Date.Now()));
    case THTTPParseState::kNotAllowed:
      return Send(StatusAnswer(405, Thread.Date.Now()));
    case THTTPParseState::kBodyTooLarge:
      return Send(StatusAnswer(413, Thread.Date.Now()));
    case THTTPParseState::kURITooLong:
      return Send(StatusAnswer(414, Thread.Date.Now()));
    case THTTPParseState::kHeadTooLarge:
      return Send(StatusAnswer(431, Thread.Date.Now()));
  }
}

void THTTPConnection::OnBody(std::string_view Bytes) {
  if (!Pending.empty()) {
    Pending.append(Bytes);
    Bytes = Pending;
  }
  const std::size_t Taken = Parser.Put(Bytes);
  if (Parser.State() == THTTPParseState::kIncomplete) {
    Pending = std::string(Bytes.substr(Taken));  // Bytes may point into Pending
    return;
  }
  Pending = std::string();
  BodyPending = false;
  if (Parser.State() != THTTPParseState::kComplete) {
    const int32_t Status = Parser.State() == THTTPParseState::kBodyTooLarge ? 413 : 400;
    // A deferred answer that has been given (its command ran from the head)
    // goes out as it is; a disconnected one closes.
    if (!Response->TakeOver()) return;
    // Otherwise the request is withdrawn as if its client had gone, and the
    // client, asked for a body that is no body, is told so.
    ClientGone->store(true);
    Response->ClientEnded(true);
    return Send(StatusAnswer(Status, Thread.Date.Now()));
  }
}

void THTTPConnection::OnRequest(bool HeadOnly) {
  State = TState::kHandling;
  if (Timer) Timer->cancel();
  THTTPRequest& Request = Parser.Info();
  Head = Request.Method == "HEAD";
  Response.emplace([this](const THTTPResponse* Written) { Deliver(Written); },
                   [Weak = weak_from_this(), this]() -> std::shared_ptr<THTTPResponse> {
                     std::shared_ptr<THTTPConnection> Self = Weak.lock();
                     return Self ? std::shared_ptr<THTTPResponse>(Self, &*Response) : nullptr;
                   });
  bool Failed = false;
  try {
    if (Services.Route) Services.Route(Request, *Response);
  } catch (const std::exception& Failure) {
    Failed = true;
    Fail(Failure.what());
  } catch (...) {
    Failed = true;
    Fail("Unknown error");
  }
  if (Failed || !Response->IsDeferred()) return Response->WriteContent();  // the body, if any, is not read
  if (HeadOnly) {
    // The answer needs the request to go on: the client may send its body.
    SendContinue();
    Parser.ReadBody();
    BodyPending = true;
  }
  Read();  // watches for the client giving up while the answer is worked out
}

void THTTPConnection::Fail(const std::string& Text) {
  if (Response->HeaderHasBeenWritten()) return;
  Response->SetAuthRealm("");
  Response->SetContentType(kFailureContentType);
  Response->SetResponseNo(500);
  Response->SetContentText(Text);
}

void THTTPConnection::Deliver(const THTTPResponse* Written) {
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
  if (State != TState::kReading && State != TState::kHandling) return;
  State = TState::kWriting;
  Answer = std::move(Reply);
  // Every answer starts with the bytes that went ahead, if any did.
  Answer.Head.erase(0, HeadSent);
  const std::array<asio::const_buffer, 2> Buffers{asio::buffer(Answer.Head), asio::buffer(Answer.Body)};
  TErrorCode Error;
  // An answer that the end of sending follows at once leaves its last part
  // waiting for it in the socket (MSG_MORE), so that the FIN goes in the same
  // segment (OnWritten).
  const int Flags = NothingUnread() ? MSG_MORE : 0;
  const std::size_t Sent = WriteSome(Buffers.data(), Buffers.size(), Error, Flags);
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
  asio::async_write(Watched(), Rest, [Self = shared_from_this()](TErrorCode WriteError, std::size_t) {
    if (Self->State != TState::kWriting) return;
    if (WriteError) return Self->Close();
    Self->OnWritten();
  });
}

bool THTTPConnection::NothingUnread() const {
  // A request read whole, with nothing after it, leaves nothing unread (what
  // comes later is the same race as ever): no need to ask the socket.
  return !MayHaveUnread && Parser.State() == THTTPParseState::kComplete && !BodyPending;
}

void THTTPConnection::OnWritten() {
  Answer = THTTPAnswer();
  if (NothingUnread()) {
    // The end of sending pushes out what of the answer waits for it, with
    // the FIN in the same segment. A close alone would do that too, unless
    // bytes had come in since: it would then reset the connection and drop
    // what had not left yet.
    ::shutdown(Fd, SHUT_WR);
    return Close();
  }
  int Unread = 0;
  if (::ioctl(Fd, FIONREAD, &Unread) != 0) return Close();
  if (Thread.Closing || Unread == 0) return Close();
  ::shutdown(Fd, SHUT_WR);
  State = TState::kLingering;
  ArmTimer(std::chrono::steady_clock::now() + kLingerTime);
  Read();
}

void THTTPConnection::ArmTimer(std::chrono::steady_clock::time_point Deadline) {
  if (!Timer) Timer.emplace(Thread.Io);
  Timer->expires_at(Deadline);
  Timer->async_wait([Self = shared_from_this()](TErrorCode Error) {
    if (Error || Self->State == TState::kHandling) return;
    if (Self->Timer->expiry() <= std::chrono::steady_clock::now()) Self->Close();
  });
}

void THTTPConnection::Close() {
  if (State == TState::kClosed) return;
  State = TState::kClosed;
  if (Timer) Timer->cancel();
  if (Socket.is_open()) {
    TErrorCode Ignored;
    Socket.close(Ignored);
  } else {
    ::close(Fd);
  }
  --Services.ConnectionCount;
  Thread.Connections.erase(Position);  // may release this connection: last
}

