// The HTTP mode's table of sockets, and what its listener learns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/socket_table.h"

namespace {

const TMacAddress kFirst{0x7A, 0x76, 0x19, 0x0B, 0x94, 0x28};
const TMacAddress kSecond{0x7A, 0x76, 0x19, 0x0B, 0x94, 0x29};

struct TReport {
  std::string IpAddress;
  TMacAddress MacAddress;
  bool On;
  TSocketChange Change;
  bool operator==(const TReport&) const = default;
};

class SocketTableTest : public ::testing::Test {
 protected:
  std::vector<TReport> Reports;
  TSocketTable Table{[this](const TSocketEntry& Socket, TSocketChange Change) {
    Reports.push_back({Socket.IpAddress, Socket.MacAddress, Socket.On, Change});
  }};
};

TEST_F(SocketTableTest, ReportsEachSocketOnceWhenFirstSeenThenEveryChangeOfState) {
  Table.Seen("192.0.2.11", kFirst, 0);
  Table.Seen("192.0.2.12", kSecond, 1);
  Table.Seen("192.0.2.11", kFirst, 0);    // the same again
  Table.Seen("192.0.2.11", kFirst, 255);  // any non-zero byte is on
  Table.Seen("192.0.2.11", kFirst, 1);    // still on
  Table.Seen("192.0.2.11", kFirst, 0);
  const std::vector<TReport> Expected{{"192.0.2.11", kFirst, false, TSocketChange::kFirstSeen},
                                      {"192.0.2.12", kSecond, true, TSocketChange::kFirstSeen},
                                      {"192.0.2.11", kFirst, true, TSocketChange::kStateChanged},
                                      {"192.0.2.11", kFirst, false, TSocketChange::kStateChanged}};
  EXPECT_EQ(Reports, Expected);
  EXPECT_EQ(Table.Size(), 2u);
}

TEST_F(SocketTableTest, KeepsTheLatestAddressAndWhenItWasHeard) {
  Table.Seen("192.0.2.11", kFirst, 1);
  const auto FirstHeard = Table.Find(kFirst)->LastSeen;
  Table.Seen("192.0.2.99", kFirst, 1);  // a new lease: no change of state
  const std::optional<TSocketEntry> Entry = Table.Find(kFirst);
  ASSERT_TRUE(Entry);
  EXPECT_EQ(Entry->IpAddress, "192.0.2.99");
  EXPECT_GE(Entry->LastSeen, FirstHeard);
  EXPECT_EQ(Reports.size(), 1u);
  EXPECT_FALSE(Table.Find(kSecond));
}

// A scan reply (42 bytes, MAC at 7..12, state last) and the 23-byte replies
// that carry the state last: a control confirmation ("dc") and a state
// notification ("sf").
std::vector<uint8_t> ScanReply(const TMacAddress& Mac, uint8_t State) {
  std::vector<uint8_t> Bytes{'h', 'd', 0, 42, 'q', 'a', 0};
  Bytes.insert(Bytes.end(), Mac.begin(), Mac.end());
  Bytes.resize(41, 0x20);
  Bytes.push_back(State);
  return Bytes;
}
std::vector<uint8_t> StateReply(char First, char Second, const TMacAddress& Mac, uint8_t State) {
  std::vector<uint8_t> Bytes{'h', 'd', 0, 23, static_cast<uint8_t>(First), static_cast<uint8_t>(Second)};
  Bytes.insert(Bytes.end(), Mac.begin(), Mac.end());
  Bytes.resize(22, 0x00);
  Bytes.push_back(State);
  return Bytes;
}

TEST_F(SocketTableTest, HearsScanRepliesConfirmationsAndNotificationsOfSocketsItKnows) {
  Table.Heard(StateReply('s', 'f', kFirst, 1), "192.0.2.11");  // nobody known there yet
  Table.Heard(ScanReply(kFirst, 0), "192.0.2.11");
  Table.Heard(StateReply('d', 'c', kFirst, 1), "192.0.2.11");
  Table.Heard(StateReply('s', 'f', kFirst, 0), "192.0.2.11");
  Table.Heard(StateReply('s', 'f', kFirst, 1), "192.0.2.12");  // nobody known there
  Table.Heard(StateReply('c', 'l', kFirst, 1), "192.0.2.11");  // a subscribe reply tells nothing
  Table.Heard({'h', 'd', 0}, "192.0.2.11");                      // too short to read
  const std::vector<TReport> Expected{{"192.0.2.11", kFirst, false, TSocketChange::kFirstSeen},
                                      {"192.0.2.11", kFirst, true, TSocketChange::kStateChanged},
                                      {"192.0.2.11", kFirst, false, TSocketChange::kStateChanged}};
  EXPECT_EQ(Reports, Expected);
}

TEST_F(SocketTableTest, AConfirmationCountsForTheSocketLastSeenAtItsAddress) {
  Table.Seen("192.0.2.11", kFirst, 0);
  Table.Seen("192.0.2.11", kSecond, 0);  // the address went to another socket
  Table.SeenAt("192.0.2.11", 1);
  ASSERT_EQ(Reports.size(), 3u);
  EXPECT_EQ(Reports.back(), (TReport{"192.0.2.11", kSecond, true, TSocketChange::kStateChanged}));
}

}  // namespace
