// The UDP receiver and sender that a socket session uses.
//
// TUDPReceiver binds one UDP port on all local IPv4 addresses, with address
// reuse so that several receivers can share the port, and calls OnUDPRead once
// per received datagram on a receiving thread of its own; that thread and its
// event loop are made by the first activation and last as long as the
// instance, so that binding and unbinding again costs only the socket. TUDPSender sends
// datagrams, broadcast or to one address, from a socket bound to a free port;
// a send that the system refuses with EPERM is also told to SetOnSendRefused's
// handler.
#ifndef VOLO_PLATFORM_UDP_H_
#define VOLO_PLATFORM_UDP_H_

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/mutex.h"

// Called with the datagram's bytes (exactly the received size, possibly none)
// and its source address and port.
using TUDPReadEvent = std::function<void(const std::vector<uint8_t>& Data, const std::string& PeerIP, uint16_t PeerPort)>;

// Owns its socket and its receiving thread. OnUDPRead and DefaultPort are set
// before SetActive(true). An exception that escapes OnUDPRead is dropped and
// receiving goes on; datagrams are handled one at a time, in arrival order.
// SetActive(false) (and the destructor) must not be called on the receiving
// thread: it waits for a handler that is still running (the destructor also
// for the thread). SetActive is called by one thread at a time.
class TUDPReceiver {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  TUDPReceiver() = default;
  TUDPReceiver(const TUDPReceiver&) = delete;
  TUDPReceiver& operator=(const TUDPReceiver&) = delete;
  ~TUDPReceiver();

  TUDPReadEvent OnUDPRead;
  uint16_t DefaultPort = 0;
  // The receive buffer to ask for, in bytes; 0 keeps the system's default.
  // Taken over the system's cap where the process may (CAP_NET_ADMIN), else
  // up to that cap (net.core.rmem_max). ReceiveBufferGot tells what came.
  int ReceiveBufferBytes = 0;

  // True: binds DefaultPort and starts receiving; throws
  // boost::system::system_error when the port cannot be bound, and
  // std::system_error when the receiving thread cannot be made.
  // False: stops receiving, waits for a running handler, closes the socket.
  void SetActive(bool Value);
  bool Active() const { return Activated; }
  // The receive buffer the socket has while active, in bytes, as the system
  // counts it (twice what was asked for, for its bookkeeping).
  int ReceiveBufferGot() const { return BufferGot; }

 private:
  // On the receiving thread: opens and binds Socket, or closes it.
  void Open();
  void Close();
  // Runs Step on the receiving thread and waits for it; throws what it throws.
  void OnReceivingThread(const std::function<void()>& Step);
  void Receive();

  bool Activated = false;  // SetActive's thread only
  // Made by the first activation, kept until destruction; Socket is opened
  // and closed on the receiving thread only.
  std::unique_ptr<boost::asio::io_context> Io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> KeepRunning;
  std::optional<boost::asio::ip::udp::socket> Socket;
  boost::asio::ip::udp::endpoint Peer;
  std::array<uint8_t, kBufferSize> Buffer{};
  int BufferGot = 0;
  std::thread Receiver;
};

// Called on the sending thread with the address a datagram was meant for, each
// time the system refuses to send it with EPERM (an address filter such as
// systemd's IPAddressAllow=, or a firewall rule), before the error is thrown.
using TSendRefusedEvent = std::function<void(const std::string& Address)>;

// Sets the one handler of every TUDPSender of the process; it must not
// throw. Thread-safe.
void SetOnSendRefused(TSendRefusedEvent Handler);

// Thread-safe: any number of threads may send at once. The socket is created
// by the first send. Send errors are thrown as boost::system::system_error.
class TUDPSender {
 public:
  TUDPSender() = default;
  TUDPSender(const TUDPSender&) = delete;
  TUDPSender& operator=(const TUDPSender&) = delete;

  // Sends to 255.255.255.255 on Port, with broadcast permission.
  void Broadcast(const std::vector<uint8_t>& Data, uint16_t Port);
  // Sends to Host (dotted decimal IPv4) on Port.
  void Send(const std::string& Host, uint16_t Port, const std::vector<uint8_t>& Data);

 private:
  void SendTo(const boost::asio::ip::udp::endpoint& Target, const std::vector<uint8_t>& Data, bool Broadcast)
      EXCLUDES(Mutex);

  TMutex Mutex;
  boost::asio::io_context Io GUARDED_BY(Mutex);
  std::optional<boost::asio::ip::udp::socket> Socket GUARDED_BY(Mutex);
  bool BroadcastAllowed GUARDED_BY(Mutex) = false;  // Socket's permission
};

#endif  // VOLO_PLATFORM_UDP_H_
