// TSocketReceiver: the one receiver and sender of the sessions (TSocketSession) of a
// process at the sockets' UDP port: one socket bound to the port, one
// receiving thread, one sender.
//
// Sessions attach to it (Attach) and get every datagram that comes from the
// sockets' port, one at a time, until they detach; each takes what answers
// it (a switch session the replies that carry its MAC address and those of
// the address its discovery found, a scan session the scan replies). The
// port is bound while at least one session is attached or a hold keeps it
// (Hold, Release: to keep it bound between sessions); every session, and
// every holder, holds its share of the process's turn at the port
// (TPortTurn) from before it attaches or holds until after it detaches or
// releases, so the port is bound only while the process holds the turn.
//
// Scan requests are shared (BroadcastScan): a session that asks for a scan
// within kShareMs of the last scan request sent is handed the scan replies
// that have come since then, instead of a broadcast of its own, and gets the
// later ones as they come. So sessions that scan at the same time cause one
// broadcast, not one each; sessions that follow one another, with none
// attached in between, share nothing, held port or not.
//
// Ownership: held by std::shared_ptr, by its creator and by each session that
// uses it. Thread-safety: every method may be called from any thread, but
// Detach and the destructor not on the receiving thread (from a sink). Sinks
// run one at a time: on the receiving thread, and, for the replies a shared
// scan hands over, on the thread that asked for it.
#ifndef VOLO_PROTOCOL_SOCKET_RECEIVER_H_
#define VOLO_PROTOCOL_SOCKET_RECEIVER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/mutex.h"

class TUDPSender;
class TUDPReceiver;

class TSocketReceiver {
 public:
  // Takes one datagram from the sockets' port: its bytes and its source.
  using TSink = std::function<void(const std::vector<uint8_t>& Data, const std::string& PeerIP, uint16_t PeerPort)>;

  // How long a scan request serves the sessions that ask after it.
  static constexpr std::chrono::milliseconds kShareMs{300};
  // Scan replies kept for sessions that join a scan, at most.
  static constexpr std::size_t kMaxSharedReplies = 1024;

  // ReceiveBufferBytes: the receive buffer that the port's socket asks for
  // (TUDPReceiver::ReceiveBufferBytes); 0 keeps the system's default.
  explicit TSocketReceiver(uint16_t Port, int ReceiveBufferBytes = 0);
  TSocketReceiver(const TSocketReceiver&) = delete;
  TSocketReceiver& operator=(const TSocketReceiver&) = delete;
  ~TSocketReceiver();

  uint16_t Port() const { return SocketsPort; }
  // The receive buffer of the port's socket while bound, as the system counts
  // it; 0 while unbound.
  int ReceiveBufferGot() EXCLUDES(BindMutex);

  // Sink gets the datagrams from now until Detach(its id) has returned;
  // binds the port if no session is attached. Throws
  // boost::system::system_error when the port cannot be bound (then nothing
  // is attached).
  uint64_t Attach(TSink Sink) EXCLUDES(BindMutex, Mutex);
  // Waits for a datagram that Id's sink still handles; unbinds the port when
  // it was the last and no hold keeps it.
  void Detach(uint64_t Id) EXCLUDES(SinkMutex, BindMutex, Mutex);

  // Keeps the port bound, with no session attached, until the matching
  // Release; binds it if no session is attached (then throws as Attach).
  void Hold() EXCLUDES(BindMutex, Mutex);
  // Unbinds the port when it was the last hold and no session is attached.
  void Release() EXCLUDES(BindMutex, Mutex);

  // Sends a scan request for session Id, or shares the last one (above).
  // Throws boost::system::system_error when it cannot be sent.
  void BroadcastScan(uint64_t Id) EXCLUDES(SinkMutex, Mutex);
  // Sends Data to every socket, or to Host (dotted IPv4), on the port.
  // Throw boost::system::system_error when it cannot be sent.
  void Broadcast(const std::vector<uint8_t>& Data);
  void Send(const std::string& Host, const std::vector<uint8_t>& Data);

 private:
  struct TReceived {
    std::vector<uint8_t> Data;
    std::string PeerIP;
  };

  void Receive(const std::vector<uint8_t>& Data, const std::string& PeerIP, uint16_t PeerPort)
      EXCLUDES(SinkMutex, Mutex);

  const uint16_t SocketsPort;
  const std::unique_ptr<TUDPSender> Sender;

  // Held while a sink runs, and by Detach: no sink runs after its Detach.
  TMutex SinkMutex;
  // Held while the port is bound or unbound.
  TMutex BindMutex;
  // Bound while Sinks is not empty.
  std::unique_ptr<TUDPReceiver> UdpReceiver GUARDED_BY(BindMutex) PT_GUARDED_BY(BindMutex);

  // Taken after SinkMutex and BindMutex, never before them.
  TMutex Mutex;
  std::map<uint64_t, TSink> Sinks GUARDED_BY(Mutex);
  int Holds GUARDED_BY(BindMutex) = 0;
  uint64_t LastId GUARDED_BY(Mutex) = 0;
  // The last scan request sent and the scan replies since then.
  std::chrono::steady_clock::time_point LastScan GUARDED_BY(Mutex){};
  std::vector<TReceived> ScanReplies GUARDED_BY(Mutex);
};

#endif  // VOLO_PROTOCOL_SOCKET_RECEIVER_H_
