// TSocketList: the sockets that answered a scan, each once, for a list of
// every socket on the network.
//
// Add takes each scan reply as it comes; a socket (a MAC address) that
// answers again replaces its entry, so the list holds its latest address and
// relay state. Sorted gives the entries in the order of their IPv4 addresses
// as numbers (192.0.2.9 before 192.0.2.10); entries of one address, and any
// address that is not a dotted IPv4 address (after those), go by MAC address.
//
// A plain value: not thread-safe; its holder guards it.
#ifndef VOLO_PROTOCOL_SOCKET_LIST_H_
#define VOLO_PROTOCOL_SOCKET_LIST_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "protocol/mac_address.h"

// One socket as a scan reply shows it.
struct TScannedSocket {
  std::string IpAddress;
  std::string MacAddress;  // the written form, "7A-76-19-0B-94-28"
  int32_t State = 0;       // the reply's state byte: 0 off, anything else on

  bool operator==(const TScannedSocket&) const = default;
};

class TSocketList {
 public:
  void Add(const std::string& IpAddress, const TMacAddress& MacAddress, int32_t State);
  std::vector<TScannedSocket> Sorted() const;
  std::size_t Size() const { return Sockets.size(); }

 private:
  std::map<TMacAddress, TScannedSocket> Sockets;
};

#endif  // VOLO_PROTOCOL_SOCKET_LIST_H_
