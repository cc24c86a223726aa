// The sockets' UDP wire format: the opcodes, the packed records of the
// datagrams that the program sends, TPacket, which builds their common header,
// the four outgoing datagrams, and the reading of a received datagram.
//
// Every record below is made of single bytes only, so it has no padding and no
// alignment, and its bytes in memory are exactly its bytes on the wire.
// All functions are reentrant and keep no state between calls.
#ifndef VOLO_PROTOCOL_PACKET_H_
#define VOLO_PROTOCOL_PACKET_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

#include "protocol/mac_address.h"

// Opcodes: two ASCII letters, high byte first on the wire, so the letters
// appear in reading order.
enum TOpcode : uint16_t {
  kScanOpcode = 0x7161,       // "qa": scan request (broadcast) and scan reply
  kDiscoverOpcode = 0x7167,   // "qg": discover request (broadcast) and reply
  kSubscribeOpcode = 0x636C,  // "cl": subscribe request and reply
  kControlOpcode = 0x6463,    // "dc": control request and reply
  kStateOpcode = 0x7366,      // "sf": state notification, received only
};

// "hd", the first two bytes of every datagram sent.
constexpr uint16_t kMagic = 0x6864;

// A 16-bit unsigned number as it travels: high byte first on any host. It
// reads and assigns like a uint16_t.
struct TWireWord {
  uint8_t High;
  uint8_t Low;

  constexpr operator uint16_t() const { return static_cast<uint16_t>(High << 8 | Low); }
  constexpr TWireWord& operator=(uint16_t Value) {
    High = static_cast<uint8_t>(Value >> 8);
    Low = static_cast<uint8_t>(Value & 0xFF);
    return *this;
  }
};

// The byte layout (offsets in bytes, 16-bit fields high byte first):
//
// TSimpleHeader, 6 bytes, the whole of a scan request:
//   0  Magic    2  0x6864 "hd"
//   2  Length   2  total length of the datagram
//   4  Opcode   2  a TOpcode
//
// THeader, 18 bytes, the whole of a discover request:
//   0  Magic, Length, Opcode as in TSimpleHeader
//   6  MacAddress  6  target socket, byte 0 first
//  12  Filler      6  0x20 x 6
//
// TSubscribePacket, 30 bytes:
//   0  Header              18  Opcode kSubscribeOpcode, Length 30
//  18  ReversedMacAddress   6  MAC byte 5 first, byte 0 last
//  24  Filler               6  0x20 x 6
//
// TControlPacket, 23 bytes:
//   0  Header   18  Opcode kControlOpcode, Length 23
//  18  Payload   5  00 00 00 00, then the state byte (0x01 on, 0x00 off)
//
// A received datagram is read as a TSimpleHeader; a scan or discover reply
// carries the socket's MAC address at offsets 7..12, one byte later than
// THeader has it.
struct TSimpleHeader {
  TWireWord Magic;
  TWireWord Length;
  TWireWord Opcode;
};

struct THeader {
  TWireWord Magic;
  TWireWord Length;
  TWireWord Opcode;
  TMacAddress MacAddress;
  std::array<uint8_t, 6> Filler;
};

struct TSubscribePacket {
  THeader Header;
  TMacAddress ReversedMacAddress;
  std::array<uint8_t, 6> Filler;
};

struct TControlPacket {
  THeader Header;
  std::array<uint8_t, 5> Payload;
};

static_assert(sizeof(TWireWord) == 2 && alignof(TWireWord) == 1);
static_assert(sizeof(TSimpleHeader) == 6 && alignof(TSimpleHeader) == 1);
static_assert(sizeof(THeader) == 18 && alignof(THeader) == 1);
static_assert(sizeof(TSubscribePacket) == 30 && alignof(TSubscribePacket) == 1);
static_assert(sizeof(TControlPacket) == 23 && alignof(TControlPacket) == 1);
static_assert(offsetof(THeader, MacAddress) == 6 && offsetof(THeader, Filler) == 12);
static_assert(offsetof(TSubscribePacket, ReversedMacAddress) == 18 && offsetof(TSubscribePacket, Filler) == 24);
static_assert(offsetof(TControlPacket, Payload) == 18);
static_assert(std::is_trivially_copyable_v<TSubscribePacket> && std::is_trivially_copyable_v<TControlPacket>);

// Builds the header of one outgoing datagram. A plain value that owns nothing;
// create one per datagram and ask it for its bytes. Not for sharing between
// threads while it is being changed.
class TPacket {
 public:
  // Fills SimpleHeader (the form of kScanOpcode): Magic, GetLength(Opcode), Opcode.
  explicit TPacket(TOpcode Opcode);
  // Fills Header (the form of every other opcode): Magic, GetLength(Opcode),
  // Opcode, MacAddress and six 0x20 filler bytes.
  TPacket(const TMacAddress& MacAddress, TOpcode Opcode);

  // A new array: the 6 bytes of SimpleHeader for kScanOpcode, otherwise the 18
  // bytes of Header. Its Length field already holds the length of the whole
  // datagram (30 for kSubscribeOpcode, 23 for kControlOpcode).
  std::vector<uint8_t> GetBytes() const;

  // Total length of the datagram sent with Opcode: 6 for kScanOpcode, 18 for
  // kDiscoverOpcode, 30 for kSubscribeOpcode, 23 for any other.
  static uint16_t GetLength(TOpcode Opcode);

  TOpcode Opcode;
  TSimpleHeader SimpleHeader{};
  THeader Header{};
};

// The four datagrams that the program sends. None of them can fail.
std::vector<uint8_t> ScanRequest();                                    // 6 bytes
std::vector<uint8_t> DiscoverRequest(const TMacAddress& MacAddress);   // 18 bytes
std::vector<uint8_t> SubscribeRequest(const TMacAddress& MacAddress);  // 30 bytes
// 23 bytes; the state byte is the low eight bits of State (1 on, 0 off).
std::vector<uint8_t> ControlRequest(const TMacAddress& MacAddress, int32_t State);

// What the program takes from a received datagram. Magic, Length and the
// datagram's size are never checked against each other.
struct TReceivedPacket {
  // Bytes 4..5, high byte first; any value, unrecognised ones too.
  uint16_t Opcode = 0;
  // Scan and discover replies: bytes 7..12, byte 7 being byte 0, the MAC
  // address of the socket that answered. Zero otherwise.
  TMacAddress MacAddress{};
  // Control reply, state notification and scan reply: the datagram's last
  // byte (0..255), the relay state. Zero otherwise.
  int32_t State = 0;
};

// Minimum sizes of a received datagram: its opcode needs the first six
// bytes; a scan or discover reply also needs its MAC address at 7..12.
constexpr std::size_t kMinReplySize = sizeof(TSimpleHeader);
constexpr std::size_t kMinScanReplySize = 13;

// Reads the Size bytes at Data. Returns std::nullopt, having read nothing, when
// the datagram is too short for what its opcode needs (under kMinReplySize
// bytes, or a scan or discover reply under kMinScanReplySize); never reads past
// Data + Size.
std::optional<TReceivedPacket> ReadReceivedPacket(const uint8_t* Data, std::size_t Size);

#endif  // VOLO_PROTOCOL_PACKET_H_
