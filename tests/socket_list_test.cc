// TSocketList: each socket once, with its latest reply, in the order of the
// addresses as numbers.
#include "protocol/socket_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/mac_address.h"

namespace {

struct TReply {
  std::string Ip;
  std::string Mac;
  int32_t State;
};

struct ListCase {
  std::string Name;
  std::vector<TReply> Replies;
  std::vector<TScannedSocket> Expected;
};

void PrintTo(const ListCase& Case, std::ostream* Out) { *Out << Case.Name; }

class SocketListTest : public testing::TestWithParam<ListCase> {};

TEST_P(SocketListTest, SortsAndKeepsEachSocketOnce) {
  TSocketList List;
  for (const TReply& Reply : GetParam().Replies) List.Add(Reply.Ip, MacAddressFromText(Reply.Mac), Reply.State);
  EXPECT_EQ(List.Sorted(), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SocketListTest,
    testing::Values(
        ListCase{"Empty", {}, {}},
        ListCase{"AddressesAsNumbers",
                 {{"192.0.2.100", "00-00-00-00-00-01", 1},
                  {"192.0.2.10", "00-00-00-00-00-02", 0},
                  {"192.0.2.9", "00-00-00-00-00-03", 1},
                  {"10.0.0.200", "00-00-00-00-00-04", 0}},
                 {{"10.0.0.200", "00-00-00-00-00-04", 0},
                  {"192.0.2.9", "00-00-00-00-00-03", 1},
                  {"192.0.2.10", "00-00-00-00-00-02", 0},
                  {"192.0.2.100", "00-00-00-00-00-01", 1}}},
        // A socket that answers again: once, as its latest reply says.
        ListCase{"LatestReplyOfASocketCounts",
                 {{"192.0.2.12", "7a:76:19:0b:94:28", 1},
                  {"192.0.2.11", "7A-76-19-0B-94-29", 0},
                  {"192.0.2.13", "7A-76-19-0B-94-28", 0}},
                 {{"192.0.2.11", "7A-76-19-0B-94-29", 0}, {"192.0.2.13", "7A-76-19-0B-94-28", 0}}},
        // Two sockets behind one address go by MAC address; a text that is
        // no IPv4 address goes last.
        ListCase{"OneAddressTwiceAndNoAddress",
                 {{"not-an-address", "00-00-00-00-00-01", 0},
                  {"192.0.2.11", "7A-76-19-0B-94-29", 0},
                  {"192.0.2.11", "7A-76-19-0B-94-28", 1}},
                 {{"192.0.2.11", "7A-76-19-0B-94-28", 1},
                  {"192.0.2.11", "7A-76-19-0B-94-29", 0},
                  {"not-an-address", "00-00-00-00-00-01", 0}}}),
    [](const testing::TestParamInfo<ListCase>& Info) { return Info.param.Name; });

}  // namespace
