/*
 * Shares one UDP port among sessions: a datagram goes from the receiver's callback through Receive
 * to a copy of each attached sink. Attach, Hold, Detach and Release open and close the port under
 * BindMutex, by the attached sinks and the hold count. Scan replies are also kept, so that
 * BroadcastScan can replay them to a session that asks shortly after the last request.
 */
#include "protocol/socket_receiver.h"

#include <optional>

#include "platform/udp.h"
#include "protocol/packet.h"

TSocketReceiver::TSocketReceiver(uint16_t Port, int ReceiveBufferBytes)
    : SocketsPort(Port), Sender(std::make_unique<TUDPSender>()), UdpReceiver(std::make_unique<TUDPReceiver>()) {
  UdpReceiver->OnUDPRead = [this](const std::vector<uint8_t>& Data, const std::string& PeerIP, uint16_t PeerPort) {
    Receive(Data, PeerIP, PeerPort);
  };
  UdpReceiver->DefaultPort = Port;
  UdpReceiver->ReceiveBufferBytes = ReceiveBufferBytes;
}

int TSocketReceiver::ReceiveBufferGot() {
  TMutexLock Bind(BindMutex);
  return UdpReceiver->Active() ? UdpReceiver->ReceiveBufferGot() : 0;
}

TSocketReceiver::~TSocketReceiver() {
  // Members are destroyed in reverse order of declaration, so without this reset the sinks and
  // Mutex would be gone before the receiver whose callback uses them.
  TMutexLock Lock(BindMutex);
  UdpReceiver.reset();
}

uint64_t TSocketReceiver::Attach(TSink Sink) {
  TMutexLock Bind(BindMutex);
  uint64_t Id;
  {
    // Registered before binding, so that the first datagram already finds the sink; a failed bind
    // takes it out again.
    TMutexLock Lock(Mutex);
    Id = ++LastId;
    Sinks.emplace(Id, std::move(Sink));
  }
  try {
    UdpReceiver->SetActive(true);  // bound already while another session is attached
  } catch (...) {
    TMutexLock Lock(Mutex);
    Sinks.erase(Id);
    throw;
  }
  return Id;
}

void TSocketReceiver::Detach(uint64_t Id) {
  {
    TMutexLock Sinking(SinkMutex);
    TMutexLock Lock(Mutex);
    Sinks.erase(Id);
  }
  // The sinks are looked at again under BindMutex, since another session may have attached after
  // the erase. SinkMutex is free by now, so a Receive under way can finish.
  TMutexLock Bind(BindMutex);
  bool Last;
  {
    TMutexLock Lock(Mutex);
    Last = Sinks.empty();
    // Unbound, the port gets no replies: no scan is shared across that.
    if (Last) {
      LastScan = {};
      ScanReplies.clear();
    }
  }
  if (Last && Holds == 0) UdpReceiver->SetActive(false);
}

void TSocketReceiver::Hold() {
  TMutexLock Bind(BindMutex);
  // Comes before the count, so that a bind that throws leaves Holds unchanged.
  UdpReceiver->SetActive(true);  // bound already while a session is attached
  ++Holds;
}

void TSocketReceiver::Release() {
  TMutexLock Bind(BindMutex);
  if (--Holds > 0) return;
  bool Attached;
  {
    TMutexLock Lock(Mutex);
    Attached = !Sinks.empty();
  }
  if (!Attached) UdpReceiver->SetActive(false);
}

void TSocketReceiver::BroadcastScan(uint64_t Id) {
  {
    // Before the replies are read: a reply that comes meanwhile is handed
    // over either with them or after them, never twice.
    TMutexLock Sinking(SinkMutex);
    std::vector<TReceived> Shared;
    TSink Sink;
    {
      TMutexLock Lock(Mutex);
      const auto Now = std::chrono::steady_clock::now();
      const auto Found = Sinks.find(Id);
      // Sharing leaves LastScan as it is: of scans asked for at 0, 200 and 350 ms, the second
      // shares and the third broadcasts.
      if (Found != Sinks.end() && LastScan != std::chrono::steady_clock::time_point{} &&
          Now - LastScan < kShareMs) {
        Shared = ScanReplies;
        Sink = Found->second;
      } else {
        LastScan = Now;
        ScanReplies.clear();
      }
    }
    if (Sink) {
      for (const TReceived& Reply : Shared) Sink(Reply.Data, Reply.PeerIP, SocketsPort);
      return;
    }
  }
  Sender->Broadcast(ScanRequest(), SocketsPort);
}

void TSocketReceiver::Broadcast(const std::vector<uint8_t>& Data) { Sender->Broadcast(Data, SocketsPort); }

void TSocketReceiver::Send(const std::string& Host, const std::vector<uint8_t>& Data) { Sender->Send(Host, SocketsPort, Data); }

void TSocketReceiver::Receive(const std::vector<uint8_t>& Data, const std::string& PeerIP, uint16_t PeerPort) {
  if (PeerPort != SocketsPort) return;  // no socket's
  TMutexLock Sinking(SinkMutex);
  std::vector<TSink> Now;
  {
    TMutexLock Lock(Mutex);
    // Replies beyond the limit still reach the sinks; they are just not kept.
    if (ScanReplies.size() < kMaxSharedReplies) {
      const std::optional<TReceivedPacket> Packet = ReadReceivedPacket(Data.data(), Data.size());
      if (Packet && Packet->Opcode == kScanOpcode) ScanReplies.push_back({Data, PeerIP});
    }
    // Copied, so that Mutex is free while the sinks run.
    Now.reserve(Sinks.size());
    for (const auto& Entry : Sinks) Now.push_back(Entry.second);
  }
  for (const TSink& Sink : Now) {
    try {
      Sink(Data, PeerIP, PeerPort);
    } catch (...) {
      // One session's failure is no other session's.
    }
  }
}
