#include "http/server/http_listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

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

#include "http/server/http_connection.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using TErrorCode = boost::system::error_code;

namespace {

// After a failed accept (no file descriptors left, say): pause instead of spinning.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

}  // namespace

THTTPResponse::THTTPResponse(TWriter Writer, TKeeper Keeper)
    : Writer(std::move(Writer)), Keeper(std::move(Keeper)) {}

std::shared_ptr<THTTPResponse> THTTPResponse::Defer() {
  if (!Keeper || Written.load()) return nullptr;
  Deferred = true;
  return Keeper();
}

void THTTPResponse::WriteContent() {
  if (Written.exchange(true)) return;
  if (Writer) Writer(this);
}

void THTTPResponse::Disconnect() {
  if (Written.exchange(true)) return;
  if (Writer) Writer(nullptr);
}

class THTTPListenerCore : public std::enable_shared_from_this<THTTPListenerCore> {
 public:
  THTTPListenerCore(THTTPRouteEvent Route, const THTTPLimits& Limits);
  THTTPListenerCore(const THTTPListenerCore&) = delete;
  THTTPListenerCore& operator=(const THTTPListenerCore&) = delete;

  // Listens and starts the I/O threads; throws EIdHTTPServerError.
  void Open(const std::string& Address, uint16_t Port);
  // The deactivation sequence of THTTPListener. Not from an I/O thread.
  void Close();
  uint16_t GetBoundPort() const { return BoundPort; }

  // Shared with the connections, which keep this core alive.
  THTTPServices Services;

 private:
  // Waits until connections wait on Thread's listening socket.
  void Accept(THTTPIoThread& Thread);
  // Takes a connection that waits with one accept4, which makes it
  // non-blocking, and waits again.
  void OnAcceptable(THTTPIoThread& Thread, TErrorCode Error);
  void Adopt(THTTPIoThread& Thread, int Fd);
  // Closes every connection but those writing an answer.
  static void CloseUnwritten(THTTPIoThread& Thread);

  std::vector<std::unique_ptr<THTTPIoThread>> IoThreads;
  uint16_t BoundPort = 0;
};

THTTPListenerCore::THTTPListenerCore(THTTPRouteEvent Route, const THTTPLimits& Limits) {
  Services.Limits = Limits;
  Services.Route = std::move(Route);
}

void THTTPListenerCore::Open(const std::string& Address, uint16_t Port) {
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
  const int32_t Count = Services.Limits.IoThreads > 0 ? Services.Limits.IoThreads
                                             : static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
  for (int32_t I = 0; I < Count; ++I) {
    auto Thread = std::make_unique<THTTPIoThread>();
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
    Thread->Protocol = Endpoint.protocol();
    IoThreads.push_back(std::move(Thread));
  }
  BoundPort = Endpoint.port();
  try {
    for (const std::unique_ptr<THTTPIoThread>& Thread : IoThreads) {
      Accept(*Thread);
      THTTPIoThread* Self = Thread.get();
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

void THTTPListenerCore::Close() {
  // Listening stops; answers already on their way are written (each within
  // WriteTimeout); every other connection closes, a deferred answer not yet
  // written dropped; then each I/O thread runs out of work and ends.
  for (const std::unique_ptr<THTTPIoThread>& Thread : IoThreads) {
    asio::post(Thread->Io, [Self = Thread.get()] {
      TErrorCode Ignored;
      Self->Acceptor.close(Ignored);
      Self->RetryTimer.cancel();
      Self->Closing = true;
      CloseUnwritten(*Self);
    });
    Thread->Work.reset();
  }
  for (const std::unique_ptr<THTTPIoThread>& Thread : IoThreads) {
    if (Thread->Thread.joinable()) Thread->Thread.join();
  }
}

void THTTPListenerCore::CloseUnwritten(THTTPIoThread& Thread) {
  std::vector<std::shared_ptr<THTTPConnection>> Unwritten;
  for (const std::shared_ptr<THTTPConnection>& Connection : Thread.Connections) {
    if (!Connection->IsWriting()) Unwritten.push_back(Connection);
  }
  for (const std::shared_ptr<THTTPConnection>& Connection : Unwritten) Connection->Close();
}

void THTTPListenerCore::Accept(THTTPIoThread& Thread) {
  Thread.Acceptor.async_wait(tcp::acceptor::wait_read,
                             [this, &Thread](TErrorCode Error) { OnAcceptable(Thread, Error); });
}

void THTTPListenerCore::OnAcceptable(THTTPIoThread& Thread, TErrorCode Error) {
  if (!Thread.Acceptor.is_open()) return;
  while (!Error) {
    const int Fd = ::accept4(Thread.Acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (Fd >= 0) {
      Adopt(Thread, Fd);
      // One connection a wake-up: waiting again asks the reactor anew, which
      // tells at once of the next connection if one waits, with the other
      // sockets' events.
      return Accept(Thread);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Accept(Thread);
    // A connection that was reset while it waited: the next one.
    if (errno != EINTR && errno != ECONNABORTED) Error.assign(errno, boost::system::system_category());
  }
  // No file descriptors left, say: pause instead of spinning.
  Thread.RetryTimer.expires_after(kAcceptRetryDelay);
  Thread.RetryTimer.async_wait([this, &Thread](TErrorCode TimerError) {
    if (!TimerError && Thread.Acceptor.is_open()) Accept(Thread);
  });
}

void THTTPListenerCore::Adopt(THTTPIoThread& Thread, int Fd) {
  if (Services.ConnectionCount.load() >= std::max(Services.Limits.MaxConnections, 0)) {
    ::close(Fd);
    return;
  }
  ++Services.ConnectionCount;
  std::shared_ptr<THTTPConnection> Connection;
  try {
    Connection = std::make_shared<THTTPConnection>(shared_from_this(), Services, Thread, Fd);
  } catch (...) {
    --Services.ConnectionCount;
    ::close(Fd);
    throw;
  }
  Thread.Connections.push_front(Connection);
  Connection->Start(Thread.Connections.begin());
}

THTTPListener::THTTPListener() = default;

THTTPListener::~THTTPListener() { SetActive(false); }

void THTTPListener::SetActive(bool Value) {
  if (Value == GetActive()) return;
  if (Value) {
    auto NewCore = std::make_shared<THTTPListenerCore>(OnRequest, Limits);
    NewCore->Open(BindAddress, DefaultPort);
    Core = std::move(NewCore);
  } else {
    std::shared_ptr<THTTPListenerCore> OldCore = std::move(Core);
    OldCore->Close();
  }
}

uint16_t THTTPListener::GetBoundPort() const { return Core ? Core->GetBoundPort() : 0; }
