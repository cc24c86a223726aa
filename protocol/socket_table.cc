/*
 * Keeps one entry per MAC address and an index from IP address to MAC address, both written by
 * Update. Heard sorts a datagram by its opcode into Seen, which may create an entry, or SeenAt,
 * which goes through the index and only updates one. The readers return copies made under the
 * lock.
 */
#include "protocol/socket_table.h"

#include <utility>

#include "protocol/packet.h"

TSocketTable::TSocketTable(TSocketListener Listener) : Listener(std::move(Listener)) {}

void TSocketTable::Seen(const std::string& IpAddress, const TMacAddress& MacAddress, int32_t State) {
  TMutexLock Guard(Lock);
  // Inserts only when the MAC address is new; First then makes Update report kFirstSeen.
  const auto [Entry, First] = Sockets.try_emplace(MacAddress);
  Entry->second.MacAddress = MacAddress;
  Update(Entry->second, IpAddress, State != 0, First);
}

void TSocketTable::SeenAt(const std::string& IpAddress, int32_t State) {
  TMutexLock Guard(Lock);
  const auto Address = ByAddress.find(IpAddress);
  if (Address == ByAddress.end()) return;
  // The entry exists: the index holds only MAC addresses of entries, and no entry is ever removed.
  Update(Sockets.at(Address->second), IpAddress, State != 0, false);
}

void TSocketTable::Heard(const std::vector<uint8_t>& Data, const std::string& PeerIP) {
  const std::optional<TReceivedPacket> Packet = ReadReceivedPacket(Data.data(), Data.size());
  if (!Packet) return;
  if (Packet->Opcode == kScanOpcode) Seen(PeerIP, Packet->MacAddress, Packet->State);
  if (Packet->Opcode == kControlOpcode || Packet->Opcode == kStateOpcode) SeenAt(PeerIP, Packet->State);
}

void TSocketTable::Update(TSocketEntry& Socket, const std::string& IpAddress, bool On, bool First) {
  // Compared before On is overwritten. States 1, 5 and 0 from a new socket report first seen,
  // nothing, then a change.
  const bool Changed = !First && Socket.On != On;
  Socket.IpAddress = IpAddress;
  ByAddress[IpAddress] = Socket.MacAddress;
  Socket.On = On;
  Socket.LastSeen = std::chrono::steady_clock::now();
  if (!Listener) return;
  if (First) Listener(Socket, TSocketChange::kFirstSeen);
  if (Changed) Listener(Socket, TSocketChange::kStateChanged);
}

std::optional<TSocketEntry> TSocketTable::Find(const TMacAddress& MacAddress) const {
  TMutexLock Guard(Lock);
  const auto Entry = Sockets.find(MacAddress);
  if (Entry == Sockets.end()) return std::nullopt;
  return Entry->second;
}

std::vector<TSocketEntry> TSocketTable::Entries() const {
  TMutexLock Guard(Lock);
  std::vector<TSocketEntry> List;
  List.reserve(Sockets.size());
  for (const auto& [Mac, Socket] : Sockets) List.push_back(Socket);
  return List;
}

std::size_t TSocketTable::Size() const {
  TMutexLock Guard(Lock);
  return Sockets.size();
}
