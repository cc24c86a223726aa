/*
 * Checks the protocol's datagrams byte for byte in both directions. Requests built for a MAC
 * address are compared with expected bytes written as hex text, and received datagrams written the
 * same way are read back into opcode, MAC address and state. FromHex turns the text into bytes for
 * both tables, so a row can be compared directly with a captured datagram. Separate tests cover
 * the lengths per opcode, the header fields as numbers, and the sizes at which a datagram is
 * dropped instead of read.
 */
#include "protocol/packet.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// "68 64 00 06" -> {0x68, 0x64, 0x00, 0x06}
Bytes FromHex(const std::string& Text) {
  // Extraction skips the blanks between the pairs and ends the loop when no further hex number can
  // be read, which at the end of the text is the normal way out. Empty text gives no bytes.
  Bytes Result;
  std::istringstream Stream(Text);
  unsigned Value = 0;
  while (Stream >> std::hex >> Value) Result.push_back(static_cast<uint8_t>(Value));
  return Result;
}

// Six different bytes, none of them a palindrome of the whole, so that a reversed or shifted
// address shows up. The Subscribe row needs this: it carries the address forwards and then
// backwards, as 28 94 0B 19 76 7A.
const TMacAddress kMac{0x7A, 0x76, 0x19, 0x0B, 0x94, 0x28};

// One request and the bytes it must have. Actual is computed while the table is being registered,
// so the request functions run before the body of the first test does.
struct OutgoingCase {
  const char* Name;
  Bytes Actual;
  const char* Expected;
};

// googletest finds this by argument-dependent lookup and prints the row's name instead of a dump
// of the struct.
void PrintTo(const OutgoingCase& Case, std::ostream* Out) { *Out << Case.Name; }

class OutgoingDatagram : public testing::TestWithParam<OutgoingCase> {};

// Comparing whole vectors compares their sizes too, so a missing or surplus byte at the end also
// fails.
TEST_P(OutgoingDatagram, HasTheExactBytes) {
  EXPECT_EQ(GetParam().Actual, FromHex(GetParam().Expected));
}

// Bytes 2 and 3 hold the length of the whole datagram, high byte first. For ControlOn 00 17 is 23:
// 6 bytes up to the opcode, 6 of MAC address, 6 blanks of 20, four zero bytes and the state. 257
// is 0x101, so its state byte is 01. OtherMac has bytes of 80 and above, which must come out
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    ForOneMac, OutgoingDatagram,
    testing::Values(
        OutgoingCase{"Scan", ScanRequest(), "68 64 00 06 71 61"},
        OutgoingCase{"Discover", DiscoverRequest(kMac), "68 64 00 12 71 67 7A 76 19 0B 94 28 20 20 20 20 20 20"},
        OutgoingCase{"Subscribe", SubscribeRequest(kMac),
                     "68 64 00 1E 63 6C 7A 76 19 0B 94 28 20 20 20 20 20 20 28 94 0B 19 76 7A 20 20 20 20 20 20"},
        OutgoingCase{"ControlOn", ControlRequest(kMac, 1),
                     "68 64 00 17 64 63 7A 76 19 0B 94 28 20 20 20 20 20 20 00 00 00 00 01"},
        OutgoingCase{"ControlOff", ControlRequest(kMac, 0),
                     "68 64 00 17 64 63 7A 76 19 0B 94 28 20 20 20 20 20 20 00 00 00 00 00"},
        // Only the low eight bits of the state travel.
        OutgoingCase{"ControlLowBitsOf257", ControlRequest(kMac, 257),
                     "68 64 00 17 64 63 7A 76 19 0B 94 28 20 20 20 20 20 20 00 00 00 00 01"},
        OutgoingCase{"ControlLowBitsOfMinus1", ControlRequest(kMac, -1),
                     "68 64 00 17 64 63 7A 76 19 0B 94 28 20 20 20 20 20 20 00 00 00 00 FF"},
        // The header of a TPacket for a longer datagram: 18 bytes, Length of the whole.
        OutgoingCase{"SubscribeHeader", TPacket(kMac, kSubscribeOpcode).GetBytes(),
                     "68 64 00 1E 63 6C 7A 76 19 0B 94 28 20 20 20 20 20 20"},
        OutgoingCase{"ControlHeader", TPacket(kMac, kControlOpcode).GetBytes(),
                     "68 64 00 17 64 63 7A 76 19 0B 94 28 20 20 20 20 20 20"},
        OutgoingCase{"OtherMac", DiscoverRequest({0x00, 0x1A, 0xFF, 0x01, 0x80, 0x10}),
                     "68 64 00 12 71 67 00 1A FF 01 80 10 20 20 20 20 20 20"}),
    [](const testing::TestParamInfo<OutgoingCase>& Info) { return std::string(Info.param.Name); });

// The lengths count the header as well: 18 bytes for the long header, then 12 more for a subscribe
// request and 5 more for a control request. A state datagram is as long as a control one.
TEST(TPacket, GetLengthPerOpcode) {
  EXPECT_EQ(TPacket::GetLength(kScanOpcode), 6);
  EXPECT_EQ(TPacket::GetLength(kDiscoverOpcode), 18);
  EXPECT_EQ(TPacket::GetLength(kSubscribeOpcode), 30);
  EXPECT_EQ(TPacket::GetLength(kControlOpcode), 23);
  EXPECT_EQ(TPacket::GetLength(kStateOpcode), 23);
}

// The fields hold plain numbers: Length compares equal to 6, while the bytes sent are 00 06. A
// packet made from an opcode alone is read through SimpleHeader, one made with a MAC address
// through Header.
TEST(TPacket, ConstructorsFillTheirOwnHeaderWithNumbers) {
  const TPacket Scan(kScanOpcode);
  EXPECT_EQ(Scan.Opcode, kScanOpcode);
  EXPECT_EQ(Scan.SimpleHeader.Magic, kMagic);
  EXPECT_EQ(Scan.SimpleHeader.Length, 6);
  EXPECT_EQ(Scan.SimpleHeader.Opcode, kScanOpcode);

  const TPacket Control(kMac, kControlOpcode);
  EXPECT_EQ(Control.Opcode, kControlOpcode);
  EXPECT_EQ(Control.Header.Magic, kMagic);
  EXPECT_EQ(Control.Header.Length, 23);
  EXPECT_EQ(Control.Header.Opcode, kControlOpcode);
  EXPECT_EQ(Control.Header.MacAddress, kMac);
}

// A received datagram and what must be read from it. Empty braces for MacAddress stand for an
// address that was not read, and State is 0 for the opcodes that report none.
struct IncomingCase {
  const char* Name;
  const char* Datagram;
  uint16_t Opcode;
  TMacAddress MacAddress;
  int32_t State;
};

void PrintTo(const IncomingCase& Case, std::ostream* Out) { *Out << Case.Name << ": " << Case.Datagram; }

class ReceivedDatagram : public testing::TestWithParam<IncomingCase> {};

TEST_P(ReceivedDatagram, IsReadFromItsOpcode) {
  const IncomingCase& Case = GetParam();
  const Bytes Datagram = FromHex(Case.Datagram);
  const std::optional<TReceivedPacket> Packet = ReadReceivedPacket(Datagram.data(), Datagram.size());
  // The lines below dereference Packet, so an empty result must end the test here.
  ASSERT_TRUE(Packet.has_value());
  EXPECT_EQ(Packet->Opcode, Case.Opcode);
  EXPECT_EQ(Packet->MacAddress, Case.MacAddress);
  EXPECT_EQ(Packet->State, Case.State);
}

// For control, state and scan the State is the last byte, wherever the datagram ends. In
// ControlOnlyTheHeader that is the second opcode byte, 0x63. Scan and discover replies carry the
// MAC address in bytes 7 to 12, counted from 0. Discover and Subscribe end in 01 and still give
// State 0, and an unknown opcode is handed on, not dropped.
INSTANTIATE_TEST_SUITE_P(
    Table, ReceivedDatagram,
    testing::Values(
        IncomingCase{"ControlOn", "68 64 00 17 64 63 7A 76 19 0B 94 28 20 20 20 20 20 20 00 00 00 00 01", kControlOpcode,
                     {}, 1},
        IncomingCase{"ControlOff", "68 64 00 17 64 63 7A 76 19 0B 94 28 20 20 20 20 20 20 00 00 00 00 00", kControlOpcode,
                     {}, 0},
        // Magic, Length and size are not examined.
        IncomingCase{"ControlAnyHeaderAndSize", "00 FF 12 34 64 63 AA BB FE", kControlOpcode, {}, 0xFE},
        IncomingCase{"ControlOnlyTheHeader", "FF FF FF FF 64 63", kControlOpcode, {}, 0x63},
        IncomingCase{"State", "68 64 00 17 73 66 7A 76 19 0B 94 28 20 20 20 20 20 20 00 00 00 00 01", kStateOpcode, {},
                     1},
        IncomingCase{"ScanOn", "68 64 00 2A 71 61 00 7A 76 19 0B 94 28 20 20 20 20 20 20 00 01", kScanOpcode, kMac, 1},
        IncomingCase{"ScanOff", "68 64 00 2A 71 61 00 7A 76 19 0B 94 28 20 20 20 20 20 20 00 00", kScanOpcode, kMac, 0},
        // Byte 6 is not read; with 13 bytes the last byte is MAC byte 5.
        IncomingCase{"ScanShortest", "68 64 00 0D 71 61 99 7A 76 19 0B 94 28", kScanOpcode, kMac, 0x28},
        // A discover reply names its socket where a scan reply does.
        IncomingCase{"Discover", "68 64 00 2A 71 67 00 7A 76 19 0B 94 28 20 20 20 20 20 20 01", kDiscoverOpcode, kMac, 0},
        IncomingCase{"Subscribe", "68 64 00 18 63 6C 7A 76 19 0B 94 28 20 20 20 20 20 20 01", kSubscribeOpcode, {}, 0},
        IncomingCase{"Unrecognised", "68 64 00 07 6B 6B 01", 0x6B6B, {}, 0}),
    [](const testing::TestParamInfo<IncomingCase>& Info) { return std::string(Info.param.Name); });

// The 15 bytes announce a length of 2A, which is 42, and are read all the same. In the text each
// byte keeps two digits, so 0B does not shrink to B.
TEST(ReadReceivedPacket, ScanReplyMacGivesTheWrittenForm) {
  const Bytes Datagram = FromHex("68 64 00 2A 71 61 00 7A 76 19 0B 94 28 20 01");
  const std::optional<TReceivedPacket> Packet = ReadReceivedPacket(Datagram.data(), Datagram.size());
  ASSERT_TRUE(Packet.has_value());
  EXPECT_EQ(MacAddressToText(Packet->MacAddress), "7A-76-19-0B-94-28");
}

// Each short datagram sits at the end of its own exactly sized heap block, so
// a read past its end is a fault that a memory checker reports.
TEST(ReadReceivedPacket, DropsDatagramsTooShortForTheirOpcode) {
  // A control datagram needs no more than its opcode, which ends at byte 5, so only the minimum
  // common to all opcodes can refuse these sizes.
  const Bytes Control = FromHex("68 64 00 17 64 63");
  for (std::size_t Size = 0; Size < kMinReplySize; ++Size) {
    const Bytes Datagram(Control.begin(), Control.begin() + static_cast<std::ptrdiff_t>(Size));
    EXPECT_FALSE(ReadReceivedPacket(Datagram.data(), Size).has_value()) << Size << " bytes";
  }
  // With a size of 0 the pointer must not be read at all.
  EXPECT_FALSE(ReadReceivedPacket(nullptr, 0).has_value());

  // Both replies are complete at 13 bytes, where the MAC address ends. Any size from kMinReplySize
  // up to one byte less has a readable opcode but a cut address, and must give no packet rather
  // than a partial address.
  for (const char* Reply : {"68 64 00 0D 71 61 00 7A 76 19 0B 94 28", "68 64 00 0D 71 67 00 7A 76 19 0B 94 28"}) {
    const Bytes Full = FromHex(Reply);
    for (std::size_t Size = kMinReplySize; Size < kMinScanReplySize; ++Size) {
      const Bytes Datagram(Full.begin(), Full.begin() + static_cast<std::ptrdiff_t>(Size));
      EXPECT_FALSE(ReadReceivedPacket(Datagram.data(), Size).has_value()) << Reply << ": " << Size << " bytes";
    }
  }
}

// The larger minimum holds for scan and discover replies only. The last datagram has opcode 0,
// which shows that an unknown opcode does not ask for more bytes either.
TEST(ReadReceivedPacket, SixBytesAreEnoughForEveryOtherOpcode) {
  for (const char* Datagram : {"68 64 00 06 63 6C", "68 64 00 06 73 66", "68 64 00 06 00 00"}) {
    const Bytes Bytes6 = FromHex(Datagram);
    EXPECT_TRUE(ReadReceivedPacket(Bytes6.data(), Bytes6.size()).has_value()) << Datagram;
  }
}

}  // namespace
