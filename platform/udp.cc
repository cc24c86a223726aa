#include "platform/udp.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/system_error.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <future>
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

TUDPReceiver::~TUDPReceiver() {
  SetActive(false);
  if (!Receiver.joinable()) return;
  KeepRunning.reset();  // the loop ends once the closed socket's last handler has run
  Receiver.join();
  Socket.reset();
  Io.reset();
}

void TUDPReceiver::SetActive(bool Value) {
  if (Value == Active()) return;
  if (Value) {
    if (!Receiver.joinable()) {
      // The loop's descriptors come with the socket's object; none of it is
      // kept when they or the thread cannot be made.
      auto NewIo = std::make_unique<asio::io_context>();
      try {
        Socket.emplace(*NewIo);
        KeepRunning.emplace(NewIo->get_executor());
        Receiver = std::thread([Loop = NewIo.get()] { Loop->run(); });
      } catch (...) {
        KeepRunning.reset();
        Socket.reset();
        throw;
      }
      Io = std::move(NewIo);
    }
    OnReceivingThread([this] { Open(); });
    Activated = true;
    return;
  }
  if (Receiver.get_id() == std::this_thread::get_id()) {
    throw std::logic_error("TUDPReceiver: deactivated from its own receiving thread");
  }
  // Closed on the receiving thread itself: a running handler finishes first.
  OnReceivingThread([this] { Close(); });
  Activated = false;
}

void TUDPReceiver::OnReceivingThread(const std::function<void()>& Step) {
  // The error goes to the caller through Error, and the caller is told only
  // once this thread holds no part of it (its catch block left): so the
  // caller alone rethrows and ends it.
  std::exception_ptr Error;
  std::promise<void> Done;
  asio::post(*Io, [&Step, &Done, &Error] {
    try {
      Step();
    } catch (...) {
      Error = std::current_exception();
    }
    Done.set_value();
  });
  Done.get_future().get();
  if (Error) std::rethrow_exception(Error);
}

void TUDPReceiver::Open() {
  Socket->open(udp::v4());
  try {
    Socket->set_option(asio::socket_base::reuse_address(true));
    Socket->bind(udp::endpoint(udp::v4(), DefaultPort));
    if (ReceiveBufferBytes > 0) {
      // Forced past the cap where allowed; the plain request is capped.
      const int Fd = Socket->native_handle();
      if (setsockopt(Fd, SOL_SOCKET, SO_RCVBUFFORCE, &ReceiveBufferBytes, sizeof(ReceiveBufferBytes)) != 0) {
        Socket->set_option(asio::socket_base::receive_buffer_size(ReceiveBufferBytes));
      }
    }
    asio::socket_base::receive_buffer_size Got;
    Socket->get_option(Got);
    BufferGot = Got.value();
  } catch (...) {
    Close();
    throw;
  }
  Receive();
}

void TUDPReceiver::Close() {
  boost::system::error_code Ignored;
  Socket->close(Ignored);
}

void TUDPReceiver::Receive() {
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

void TUDPSender::Broadcast(const std::vector<uint8_t>& Data, uint16_t Port) {
  SendTo(udp::endpoint(asio::ip::address_v4::broadcast(), Port), Data, true);
}

void TUDPSender::Send(const std::string& Host, uint16_t Port, const std::vector<uint8_t>& Data) {
  SendTo(udp::endpoint(asio::ip::make_address_v4(Host), Port), Data, false);
}

void TUDPSender::SendTo(const udp::endpoint& Target, const std::vector<uint8_t>& Data, bool Broadcast) {
  TMutexLock Lock(Mutex);
  if (!Socket) {
    udp::socket NewSocket(Io);
    NewSocket.open(udp::v4());
    NewSocket.bind(udp::endpoint(udp::v4(), 0));
    Socket.emplace(std::move(NewSocket));
  }
  boost::system::error_code Error;
  if (Broadcast != BroadcastAllowed) {
    Socket->set_option(asio::socket_base::broadcast(Broadcast));
    BroadcastAllowed = Broadcast;
  }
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
