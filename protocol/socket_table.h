// TSocketTable: every socket that the HTTP mode has heard of, with its IP
// address, MAC address, relay state and when it was last heard. Scan replies,
// control confirmations and state notifications all feed it, whichever
// session of the process received them.
//
// A listener learns of each socket once when it is first seen and then of
// every change of its state; a reply that repeats the known state, or only
// moves the socket to another address, is no change.
//
// Threads: any thread may call every method. One lock (Lock) guards the
// entries, and the listener runs under it, so that the listener sees the
// changes in the order the table took them; the listener must return soon
// and must not call back into the table.
#ifndef VOLO_PROTOCOL_SOCKET_TABLE_H_
#define VOLO_PROTOCOL_SOCKET_TABLE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "protocol/mac_address.h"

// One socket as the table knows it. A plain value.
struct TSocketEntry {
  std::string IpAddress;
  TMacAddress MacAddress{};
  bool On = false;
  std::chrono::steady_clock::time_point LastSeen{};
};

enum class TSocketChange { kFirstSeen, kStateChanged };

using TSocketListener = std::function<void(const TSocketEntry& Socket, TSocketChange Change)>;

class TSocketTable {
 public:
  // Listener may be empty; it lives as long as the table.
  explicit TSocketTable(TSocketListener Listener);
  TSocketTable(const TSocketTable&) = delete;
  TSocketTable& operator=(const TSocketTable&) = delete;

  // A socket answered from IpAddress with relay State (0 off, anything else
  // on): a scan reply, a control confirmation or a state notification.
  void Seen(const std::string& IpAddress, const TMacAddress& MacAddress, int32_t State) EXCLUDES(Lock);

  // A socket at IpAddress confirmed a switch or notified a change (relay
  // State): these replies carry no MAC address the program reads, so they
  // count for the socket last seen at that address, and for none when no
  // socket has been seen there.
  void SeenAt(const std::string& IpAddress, int32_t State) EXCLUDES(Lock);

  // Any datagram received from the sockets' port, from PeerIP: a scan reply
  // counts as Seen, a control reply or state notification as SeenAt, and
  // anything else, or too short to read, not at all.
  void Heard(const std::vector<uint8_t>& Data, const std::string& PeerIP) EXCLUDES(Lock);

  // The entry of MacAddress; none for a socket never seen.
  std::optional<TSocketEntry> Find(const TMacAddress& MacAddress) const EXCLUDES(Lock);
  // Every entry, by MAC address.
  std::vector<TSocketEntry> Entries() const EXCLUDES(Lock);
  std::size_t Size() const EXCLUDES(Lock);

 private:
  void Update(TSocketEntry& Socket, const std::string& IpAddress, bool On, bool First) REQUIRES(Lock);

  const TSocketListener Listener;  // constant after construction

  mutable TMutex Lock;
  std::map<TMacAddress, TSocketEntry> Sockets GUARDED_BY(Lock);
  // The socket last seen at each address.
  std::map<std::string, TMacAddress> ByAddress GUARDED_BY(Lock);
};

#endif  // VOLO_PROTOCOL_SOCKET_TABLE_H_
