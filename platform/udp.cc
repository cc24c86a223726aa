#include "platform/udp.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/system_error.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

#include "platform/mutex.h"

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

struct TRefusalHook {
  TMutex Mutex;
  TSendRefusedEvent Handler GUARDED_BY(Mutex);
};

TRefusalHook& RefusalHook() {
  static TRefusalHook Hook;
  return Hook;
}

}  // namespace

void SetOnSendRefused(TSendRefusedEvent Handler) {
  TRefusalHook& Hook = RefusalHook();
  TMutexLock Lock(Hook.Mutex);
  Hook.Handler = std::move(Handler);
}

TIdUDPServer::~TIdUDPServer() { SetActive(false); }

void TIdUDPServer::SetActive(bool Value) {
  if (Value == Active()) return;
  if (Value) {
    auto NewIo = std::make_unique<asio::io_context>();
    auto NewSocket = std::make_unique<udp::socket>(*NewIo);
    NewSocket->open(udp::v4());
    NewSocket->set_option(asio::socket_base::reuse_address(true));
    NewSocket->bind(udp::endpoint(udp::v4(), DefaultPort));
    if (ReceiveBufferBytes > 0) {
      // Forced past the cap where allowed; the plain request is capped.
      const int Fd = NewSocket->native_handle();
      if (setsockopt(Fd, SOL_SOCKET, SO_RCVBUFFORCE, &ReceiveBufferBytes, sizeof(ReceiveBufferBytes)) != 0) {
        NewSocket->set_option(asio::socket_base::receive_buffer_size(ReceiveBufferBytes));
      }
    }
    asio::socket_base::receive_buffer_size Got;
    NewSocket->get_option(Got);
    BufferGot = Got.value();
    Io = std::move(NewIo);
    Socket = std::move(NewSocket);
    Receive();
    Receiver = std::thread([this] { Io->run(); });
    return;
  }
  if (Receiver.get_id() == std::this_thread::get_id()) {
    throw std::logic_error("TIdUDPServer: deactivated from its own receiving thread");
  }
  // Closing on the receiving thread itself lets a running handler finish first.
  asio::post(*Io, [this] {
    boost::system::error_code Ignored;
    Socket->close(Ignored);
  });
  Receiver.join();
  Socket.reset();
  Io.reset();
}

void TIdUDPServer::Receive() {
  Socket->async_receive_from(asio::buffer(Buffer), Peer, [this](boost::system::error_code Error, std::size_t Size) {
    if (Error == asio::error::operation_aborted || !Socket->is_open()) return;
    if (!Error && OnUDPRead) {
      try {
        std::vector<uint8_t> Data(Buffer.begin(), Buffer.begin() + static_cast<std::ptrdiff_t>(Size));
        OnUDPRead(Data, Peer.address().to_string(), Peer.port());
      } catch (...) {
        // A failing handler must not stop the receiver.
      }
    }
    Receive();
  });
}

void TIdUDPClient::Broadcast(const std::vector<uint8_t>& Data, uint16_t Port) {
  SendTo(udp::endpoint(asio::ip::address_v4::broadcast(), Port), Data, true);
}

void TIdUDPClient::Send(const std::string& Host, uint16_t Port, const std::vector<uint8_t>& Data) {
  SendTo(udp::endpoint(asio::ip::make_address_v4(Host), Port), Data, false);
}

void TIdUDPClient::SendTo(const udp::endpoint& Target, const std::vector<uint8_t>& Data, bool Broadcast) {
  TMutexLock Lock(Mutex);
  if (!Socket) {
    udp::socket NewSocket(Io);
    NewSocket.open(udp::v4());
    NewSocket.bind(udp::endpoint(udp::v4(), 0));
    Socket.emplace(std::move(NewSocket));
  }
  Socket->set_option(asio::socket_base::broadcast(Broadcast));
  boost::system::error_code Error;
  Socket->send_to(asio::buffer(Data), Target, 0, Error);
  if (!Error) return;
  if (Error == boost::system::errc::operation_not_permitted) {
    TSendRefusedEvent Handler;
    {
      TRefusalHook& Hook = RefusalHook();
      TMutexLock HookLock(Hook.Mutex);
      Handler = Hook.Handler;
    }
    if (Handler) Handler(Target.address().to_string());
  }
  throw boost::system::system_error(Error, "send_to");
}
