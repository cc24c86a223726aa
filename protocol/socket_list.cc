#include "protocol/socket_list.h"

#include <arpa/inet.h>

#include <algorithm>
#include <tuple>

namespace {

// The sort key of an address: dotted IPv4 addresses first, by their value.
std::tuple<bool, uint32_t, const std::string&> AddressKey(const TScannedSocket& Socket) {
  in_addr Address{};
  if (inet_pton(AF_INET, Socket.IpAddress.c_str(), &Address) != 1) return {true, 0, Socket.IpAddress};
  return {false, ntohl(Address.s_addr), Socket.IpAddress};
}

}  // namespace

void TSocketList::Add(const std::string& IpAddress, const TMacAddress& MacAddress, int32_t State) {
  Sockets[MacAddress] = TScannedSocket{IpAddress, MacAddressToText(MacAddress), State};
}

std::vector<TScannedSocket> TSocketList::Sorted() const {
  std::vector<TScannedSocket> List;
  List.reserve(Sockets.size());
  for (const auto& [Mac, Socket] : Sockets) List.push_back(Socket);
  // The map gives them by MAC address already: a stable sort keeps that
  // order among entries of one address.
  std::stable_sort(List.begin(), List.end(),
                   [](const TScannedSocket& Left, const TScannedSocket& Right) { return AddressKey(Left) < AddressKey(Right); });
  return List;
}
