/*
 * Builds the request datagrams and reads the replies. TPacket fills the header for an opcode; the
 * subscribe and control builders copy that header into a larger record and add their own fields,
 * while scan and discover requests are the header alone. Replies are read by opcode, and only
 * after their size is checked.
 */
#include "protocol/packet.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint8_t kFillerByte = 0x20;

// The record's bytes, which are its wire bytes (it holds single bytes only).
template <typename TRecord>
std::vector<uint8_t> BytesOf(const TRecord& Record) {
  // Alignment 1 leaves no padding between the fields, so memory and wire layout agree.
  static_assert(std::is_trivially_copyable_v<TRecord> && alignof(TRecord) == 1);
  const auto* First = reinterpret_cast<const uint8_t*>(&Record);
  return std::vector<uint8_t>(First, First + sizeof(TRecord));
}

// The 18 header bytes of a TPacket for MacAddress and Opcode, as a record.
THeader HeaderFor(const TMacAddress& MacAddress, TOpcode Opcode) {
  // Opcode must not be kScanOpcode, for which GetBytes returns the simple header instead of these
  // 18 bytes.
  const std::vector<uint8_t> Bytes = TPacket(MacAddress, Opcode).GetBytes();
  THeader Header;
  static_assert(sizeof Header == 18);
  std::memcpy(&Header, Bytes.data(), sizeof Header);
  return Header;
}

}  // namespace

// Fits kScanOpcode only, as GetBytes returns SimpleHeader for no other opcode.
TPacket::TPacket(TOpcode Opcode) : Opcode(Opcode) {
  SimpleHeader.Magic = kMagic;
  SimpleHeader.Length = GetLength(Opcode);
  SimpleHeader.Opcode = Opcode;
}

TPacket::TPacket(const TMacAddress& MacAddress, TOpcode Opcode) : Opcode(Opcode) {
  Header.Magic = kMagic;
  // Counts the whole datagram, including what SubscribeRequest and ControlRequest add after the
  // header.
  Header.Length = GetLength(Opcode);
  Header.Opcode = Opcode;
  Header.MacAddress = MacAddress;
  Header.Filler.fill(kFillerByte);
}

std::vector<uint8_t> TPacket::GetBytes() const {
  return Opcode == kScanOpcode ? BytesOf(SimpleHeader) : BytesOf(Header);
}

uint16_t TPacket::GetLength(TOpcode Opcode) {
  switch (Opcode) {
    case kDiscoverOpcode:
      return sizeof(THeader);
    case kSubscribeOpcode:
      return sizeof(TSubscribePacket);
    case kScanOpcode:
      return sizeof(TSimpleHeader);
    default:
      return sizeof(TControlPacket);
  }
}

std::vector<uint8_t> ScanRequest() { return TPacket(kScanOpcode).GetBytes(); }

std::vector<uint8_t> DiscoverRequest(const TMacAddress& MacAddress) {
  return TPacket(MacAddress, kDiscoverOpcode).GetBytes();
}

std::vector<uint8_t> SubscribeRequest(const TMacAddress& MacAddress) {
  TSubscribePacket Packet;
  Packet.Header = HeaderFor(MacAddress, kSubscribeOpcode);
  // The address goes out a second time, last byte first: 7A-76-19-0B-94-28 becomes 28 94 0B 19 76
  // 7A.
  std::reverse_copy(MacAddress.begin(), MacAddress.end(), Packet.ReversedMacAddress.begin());
  Packet.Filler.fill(kFillerByte);
  return BytesOf(Packet);
}

std::vector<uint8_t> ControlRequest(const TMacAddress& MacAddress, int32_t State) {
  TControlPacket Packet;
  Packet.Header = HeaderFor(MacAddress, kControlOpcode);
  Packet.Payload.fill(0x00);
  // Only the low eight bits are sent: 256 gives 0x00, -1 gives 0xFF.
  Packet.Payload.back() = static_cast<uint8_t>(State & 0xFF);
  return BytesOf(Packet);
}

std::optional<TReceivedPacket> ReadReceivedPacket(const uint8_t* Data, std::size_t Size) {
  // Must come before the copy below, which needs a whole simple header in Data.
  if (Size < kMinReplySize) return std::nullopt;
  TSimpleHeader Header;
  std::memcpy(&Header, Data, sizeof Header);
  TReceivedPacket Packet;
  Packet.Opcode = Header.Opcode;
  switch (Packet.Opcode) {
    case kScanOpcode:
      if (Size < kMinScanReplySize) return std::nullopt;
      // Takes bytes 7 to 12, so kMinScanReplySize must be at least 13.
      std::copy_n(Data + 7, Packet.MacAddress.size(), Packet.MacAddress.begin());
      Packet.State = Data[Size - 1];
      break;
    case kDiscoverOpcode:
      if (Size < kMinScanReplySize) return std::nullopt;
      std::copy_n(Data + 7, Packet.MacAddress.size(), Packet.MacAddress.begin());
      break;
    case kControlOpcode:
    case kStateOpcode:
      // The state is the last byte received, wherever the datagram ends; these replies set no
      // MacAddress.
      Packet.State = Data[Size - 1];
      break;
    default:
      // An unknown opcode is no failure: the caller gets a packet with just Opcode filled in.
      break;
  }
  return Packet;
}
