#include "protocol/socket_table.h"

#include <utility>

TSocketTable::TSocketTable(TSocketListener AListener) : Listener(std::move(AListener)) {}

void TSocketTable::Seen(const std::string& IpAddress, const TMacAddress& MacAddress, int32_t State) {
  const bool On = State != 0;
  std::lock_guard<std::mutex> Guard(Lock);
  const auto [Entry, First] = Sockets.try_emplace(MacAddress);
  TSocketEntry& Socket = Entry->second;
  const bool Changed = !First && Socket.On != On;
  Socket.IpAddress = IpAddress;
  Socket.MacAddress = MacAddress;
  Socket.On = On;
  Socket.LastSeen = std::chrono::steady_clock::now();
  if (!Listener) return;
  if (First) Listener(Socket, TSocketChange::scFirstSeen);
  if (Changed) Listener(Socket, TSocketChange::scStateChanged);
}

std::optional<TSocketEntry> TSocketTable::Find(const TMacAddress& MacAddress) const {
  std::lock_guard<std::mutex> Guard(Lock);
  const auto Entry = Sockets.find(MacAddress);
  if (Entry == Sockets.end()) return std::nullopt;
  return Entry->second;
}

std::vector<TSocketEntry> TSocketTable::Entries() const {
  std::lock_guard<std::mutex> Guard(Lock);
  std::vector<TSocketEntry> List;
  List.reserve(Sockets.size());
  for (const auto& [Mac, Socket] : Sockets) List.push_back(Socket);
  return List;
}

std::size_t TSocketTable::Size() const {
  std::lock_guard<std::mutex> Guard(Lock);
  return Sockets.size();
}
