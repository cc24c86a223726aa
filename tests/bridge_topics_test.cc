// What the bridge says on the broker and how it reads a hub's commands.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "mqtt/bridge_topics.h"
#include "mqtt/broker_url.h"
#include "tests/support/test_names.h"

namespace {

const TMacAddress kMac{0x7A, 0x76, 0x19, 0x0B, 0x94, 0x28};

TEST(BridgeTopics, NameTheSocketInTheScansForm) {
  EXPECT_EQ(StateTopic(kMac), "voloctl/7A-76-19-0B-94-28/state");
  EXPECT_EQ(SetTopic(kMac), "voloctl/7A-76-19-0B-94-28/set");
  EXPECT_EQ(DiscoveryTopic("homeassistant", kMac), "homeassistant/switch/voloctl_7a76190b9428/config");
  EXPECT_EQ(DiscoveryTopic("hub/discovery", kMac), "hub/discovery/switch/voloctl_7a76190b9428/config");
}

TEST(BridgeTopics, DiscoveryRecordIsTheWholeSwitch) {
  EXPECT_EQ(DiscoveryRecord(kMac, "1.0.0.0"),
            "{\"name\": \"Socket 7A-76-19-0B-94-28\", \"unique_id\": \"voloctl_7a76190b9428\", "
            "\"state_topic\": \"voloctl/7A-76-19-0B-94-28/state\", \"command_topic\": \"voloctl/7A-76-19-0B-94-28/set\", "
            "\"payload_on\": \"on\", \"payload_off\": \"off\", \"state_on\": \"on\", \"state_off\": \"off\", "
            "\"availability_topic\": \"voloctl/status\", \"payload_available\": \"online\", "
            "\"payload_not_available\": \"offline\", \"device\": {\"identifiers\": [\"voloctl_7a76190b9428\"], "
            "\"connections\": [[\"mac\", \"7a:76:19:0b:94:28\"]], \"name\": \"Socket 7A-76-19-0B-94-28\", "
            "\"sw_version\": \"1.0.0.0\"}}");
}

struct TPayloadCase {
  std::string Payload;
  std::optional<bool> On;
};

class SetPayload : public ::testing::TestWithParam<TPayloadCase> {};

TEST_P(SetPayload, IsOnOrOffInAnyCase) { EXPECT_EQ(ParseSetPayload(GetParam().Payload), GetParam().On); }

INSTANTIATE_TEST_SUITE_P(Table, SetPayload,
                         ::testing::Values(TPayloadCase{"on", true}, TPayloadCase{"ON", true}, TPayloadCase{"oN", true},
                                           TPayloadCase{"off", false}, TPayloadCase{"OFF", false},
                                           TPayloadCase{"Off", false}, TPayloadCase{"", std::nullopt},
                                           TPayloadCase{" on", std::nullopt}, TPayloadCase{"on\n", std::nullopt},
                                           TPayloadCase{"1", std::nullopt}, TPayloadCase{"toggle", std::nullopt},
                                           TPayloadCase{std::string("on\0", 3), std::nullopt}),
                         [](const auto& Info) { return CaseName(Info.index, Info.param.Payload); });

struct TTopicCase {
  std::string Topic;
  bool Names;
};

class CommandTopic : public ::testing::TestWithParam<TTopicCase> {};

TEST_P(CommandTopic, NamesASocketOnlyInTheWrittenForm) {
  const std::optional<TMacAddress> Socket = SocketOfSetTopic(GetParam().Topic);
  EXPECT_EQ(Socket.has_value(), GetParam().Names);
  if (Socket) {
    EXPECT_EQ(*Socket, kMac);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CommandTopic,
                         ::testing::Values(TTopicCase{"voloctl/7A-76-19-0B-94-28/set", true},
                                           TTopicCase{"voloctl/7a-76-19-0b-94-28/set", false},
                                           TTopicCase{"voloctl/7A:76:19:0B:94:28/set", false},
                                           TTopicCase{"voloctl/7A-76-19-0B-94-28/state", false},
                                           TTopicCase{"voloctl/7A-76-19-0B-94/set", false},
                                           TTopicCase{"voloctl/7A-76-19-0B-94-28-01/set", false},
                                           TTopicCase{"other/7A-76-19-0B-94-28/set", false},
                                           TTopicCase{"voloctl/XX-76-19-0B-94-28/set", false}),
                         [](const auto& Info) { return CaseName(Info.index, Info.param.Topic); });

TEST(BridgeTopics, ConsoleTextIsOneShortPrintableLine) {
  EXPECT_EQ(ConsoleText("toggle", 40), "toggle");
  EXPECT_EQ(ConsoleText("a\nb\x1b[2Jc\xc3\xa4", 40), "a?b?[2Jc??");
  EXPECT_EQ(ConsoleText(std::string(50, 'x'), 40), std::string(40, 'x') + "...");
}

TEST(BridgeTopics, DiscoveryPrefixIsOneTopicWithoutWildcards) {
  EXPECT_TRUE(IsDiscoveryPrefix("homeassistant"));
  EXPECT_TRUE(IsDiscoveryPrefix("hub/discovery"));
  for (const std::string Bad : {"", "/hub", "hub/", "hub/+", "hub/#", "my hub", "hub\x01"}) {
    EXPECT_FALSE(IsDiscoveryPrefix(Bad)) << Bad;
  }
}

struct TUrlCase {
  std::string Url;
  std::optional<TBrokerAddress> Broker;
};

class BrokerUrl : public ::testing::TestWithParam<TUrlCase> {};

TEST_P(BrokerUrl, NamesUserHostAndPort) { EXPECT_EQ(ParseBrokerUrl(GetParam().Url), GetParam().Broker); }

INSTANTIATE_TEST_SUITE_P(
    Table, BrokerUrl,
    ::testing::Values(TUrlCase{"mqtt://192.0.2.1", TBrokerAddress{"", "192.0.2.1", 1883}},
                      TUrlCase{"mqtt://broker.lan:8883", TBrokerAddress{"", "broker.lan", 8883}},
                      TUrlCase{"mqtt://hub@broker.lan", TBrokerAddress{"hub", "broker.lan", 1883}},
                      TUrlCase{"mqtt://hub@[fd00::1]:1884", TBrokerAddress{"hub", "fd00::1", 1884}},
                      TUrlCase{"mqtt://[fd00::1]", TBrokerAddress{"", "fd00::1", 1883}},
                      TUrlCase{"mqtt://hub:secret@broker.lan", std::nullopt},
                      TUrlCase{"mqtts://broker.lan", std::nullopt}, TUrlCase{"broker.lan", std::nullopt},
                      TUrlCase{"mqtt://", std::nullopt}, TUrlCase{"mqtt://@broker.lan", std::nullopt},
                      TUrlCase{"mqtt://broker.lan:", std::nullopt}, TUrlCase{"mqtt://broker.lan:0", std::nullopt},
                      TUrlCase{"mqtt://broker.lan:65536", std::nullopt},
                      TUrlCase{"mqtt://broker.lan:1883x", std::nullopt},
                      TUrlCase{"mqtt://broker.lan/topic", std::nullopt},
                      TUrlCase{"mqtt://broker lan", std::nullopt}, TUrlCase{"mqtt://fd00::1", std::nullopt},
                      TUrlCase{"mqtt://[fd00::1", std::nullopt}),
    [](const auto& Info) { return CaseName(Info.index, Info.param.Url); });

TEST(BrokerUrl, NameForLinesKeepsIPv6InBrackets) {
  EXPECT_EQ(BrokerName({"", "192.0.2.1", 1883}), "192.0.2.1:1883");
  EXPECT_EQ(BrokerName({"hub", "fd00::1", 1884}), "[fd00::1]:1884");
}

}  // namespace
