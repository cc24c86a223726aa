// Fuzzes the reading of received datagrams and TSocketSession's dispatch of them to
// its handlers, through HandleDatagram, without any peer: the sessions live in
// a network namespace of the fuzzer's own.
//
// Input: one byte that picks the session (even: scan, odd: switch), then
// datagrams, each as a flags byte (bit 0: from the sockets' port, bit 1: from
// a second address), a length byte and that many bytes (fewer at the end).
// The two sessions live for the whole run (creating one per input would
// cost more than the input); Host carries over from input to input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocol/mac_address.h"
#include "protocol/packet.h"
#include "protocol/session.h"
#include "tests/fuzz/private_network.h"

namespace {

constexpr int32_t kPort = 10000;
const char* const kMac = "7A-76-19-0B-94-28";

// The handler calls of one session, as text, in order.
class TRecorder {
 public:
  void Add(const std::string& Event) {
    std::lock_guard<std::mutex> Lock(Mutex);
    Events.push_back(Event);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> Lock(Mutex);
    std::vector<std::string> Result;
    Result.swap(Events);
    return Result;
  }

 private:
  std::mutex Mutex;
  std::vector<std::string> Events;  // protected by Mutex
};

void Wire(TSocketSession& Session, TRecorder& Recorder) {
  Session.SetOnScanned([&Recorder](const std::string& Ip, const std::string& Mac, int32_t State) {
    Recorder.Add("scanned " + Ip + " " + Mac + " " + std::to_string(State));
  });
  Session.SetOnDiscovered([&Recorder](const std::string& Ip) { Recorder.Add("discovered " + Ip); });
  Session.SetOnSubscribed([&Recorder](const std::string& Ip) { Recorder.Add("subscribed " + Ip); });
  Session.SetOnControlled([&Recorder](const std::string& Ip, int32_t State) {
    Recorder.Add("controlled " + Ip + " " + std::to_string(State));
  });
  Session.SetOnState(
      [&Recorder](const std::string& Ip, int32_t State) { Recorder.Add("state " + Ip + " " + std::to_string(State)); });
}

void Fail(const char* What) {
  std::fprintf(stderr, "fuzz_datagram: %s\n", What);
  std::abort();
}

// The reading rules, checked byte by byte against the reader's result.
void CheckReading(const std::vector<uint8_t>& Data, const std::optional<TReceivedPacket>& Packet) {
  const std::size_t Size = Data.size();
  const uint16_t Opcode = Size >= 6 ? static_cast<uint16_t>(Data[4] << 8 | Data[5]) : 0;
  if (Size < kMinReplySize || ((Opcode == kScanOpcode || Opcode == kDiscoverOpcode) && Size < kMinScanReplySize)) {
    if (Packet) Fail("a datagram too short for its opcode was read");
    return;
  }
  if (!Packet) Fail("a datagram long enough was refused");
  if (Packet->Opcode != Opcode) Fail("wrong opcode");
  TMacAddress Mac{};
  int32_t State = 0;
  if (Opcode == kScanOpcode || Opcode == kDiscoverOpcode) {
    for (std::size_t I = 0; I < Mac.size(); ++I) Mac[I] = Data[7 + I];
  }
  if (Opcode == kScanOpcode || Opcode == kControlOpcode || Opcode == kStateOpcode) State = Data[Size - 1];
  if (Packet->MacAddress != Mac) Fail("wrong MAC address");
  if (Packet->State != State) Fail("wrong state");
}

// The handler call that Data from PeerIP:PeerPort must cause in a session for
// Target (all zero: a scan session), if any; Host is the session's address
// before it and is updated by a discover reply for Target.
std::optional<std::string> ExpectedEvent(const std::vector<uint8_t>& Data, const std::string& PeerIP, uint16_t PeerPort,
                                         const TMacAddress& Target, std::string& Host) {
  const std::optional<TReceivedPacket> Packet = ReadReceivedPacket(Data.data(), Data.size());
  CheckReading(Data, Packet);
  if (PeerPort != kPort || !Packet) return std::nullopt;
  const std::string State = std::to_string(Packet->State);
  switch (Packet->Opcode) {
    case kDiscoverOpcode:
      if (Packet->MacAddress != Target) return std::nullopt;
      Host = PeerIP;
      return "discovered " + Host;
    case kSubscribeOpcode:
      if (PeerIP != Host) return std::nullopt;
      return "subscribed " + Host;
    case kControlOpcode:
      if (PeerIP != Host) return std::nullopt;
      return "controlled " + Host + " " + State;
    case kStateOpcode:
      if (PeerIP != Host) return std::nullopt;
      return "state " + Host + " " + State;
    case kScanOpcode:
      if (Target[0] != 0) return std::nullopt;  // a switch session
      return "scanned " + PeerIP + " " + MacAddressToText(Packet->MacAddress) + " " + State;
    default:
      return std::nullopt;
  }
}

// Never started, never released. Their receivers bind the port in the
// fuzzer's own namespace, where nothing but their own subscribe requests (from
// another port) ever arrives.
TSocketSession* ScanSession = nullptr;
TSocketSession* SwitchSession = nullptr;
TRecorder* Recorder = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*Argc*/, char*** /*Argv*/) {
  EnterPrivateNetwork();
  Recorder = new TRecorder;
  ScanSession = new TSocketSession(kPort);
  SwitchSession = new TSocketSession(kMac, kPort);
  Wire(*ScanSession, *Recorder);
  Wire(*SwitchSession, *Recorder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1) return 0;
  const bool Switch = (Data[0] & 1) != 0;
  TSocketSession& Session = Switch ? *SwitchSession : *ScanSession;
  const TMacAddress Target = Switch ? MacAddressFromText(kMac) : TMacAddress{};
  std::string Host = Session.GetHost();
  std::size_t P = 1;
  while (P < Size) {
    const uint8_t Flags = Data[P++];
    std::size_t Length = 0;
    if (P < Size) {
      Length = Data[P++];
      Length = std::min(Length, Size - P);
    }
    const std::vector<uint8_t> Datagram(Data + P, Data + P + Length);
    P += Length;
    const uint16_t PeerPort = (Flags & 1) != 0 ? kPort : kPort + 1;
    const std::string PeerIP = (Flags & 2) != 0 ? "127.0.0.2" : "127.0.0.1";

    const std::optional<std::string> Expected = ExpectedEvent(Datagram, PeerIP, PeerPort, Target, Host);
    Session.HandleDatagram(Datagram, PeerIP, PeerPort);
    const std::vector<std::string> Events = Recorder->Take();
    if (Expected ? Events != std::vector<std::string>{*Expected} : !Events.empty()) Fail("wrong handler call");
    if (Session.GetHost() != Host) Fail("wrong Host");
  }
  return 0;
}
