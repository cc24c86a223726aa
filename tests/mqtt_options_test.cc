// The MQTT options of the command line: their values, and the ones refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/mqtt_options.h"
#include "tests/support/test_names.h"

namespace {

// The pair -l 8080 belongs to another option; the parser has to pass over it without throwing and
// leave each MQTT value at its default.
TEST(MqttOptions, DefaultsWithoutAny) {
  const TMqttOptions Options = ParseMqttOptions({"-l", "8080"});
  EXPECT_FALSE(Options.Broker);
  EXPECT_EQ(Options.RefreshSeconds, 30);
  EXPECT_EQ(Options.DiscoveryPrefix, "homeassistant");
  EXPECT_EQ(Options.PasswordFile, "");
}

TEST(MqttOptions, TheLastOfEachCounts) {
  const TMqttOptions Options =
      ParseMqttOptions({"--mqtt=mqtt://a", "-l", "8080", "--mqtt=mqtt://hub@broker:1884", "--refresh=5", "--refresh=0",
                        "--mqtt-discovery=hub/disc", "--mqtt-password-file=/run/pw"});
  // Stops the test here on a missing broker, because the next line dereferences it.
  ASSERT_TRUE(Options.Broker);
  EXPECT_EQ(*Options.Broker, (TBrokerAddress{"hub", "broker", 1884}));
  EXPECT_EQ(Options.RefreshSeconds, 0);
  EXPECT_EQ(Options.DiscoveryPrefix, "hub/disc");
  EXPECT_EQ(Options.PasswordFile, "/run/pw");
}

// The empty value has to clear the broker set before it, not be skipped or refused.
TEST(MqttOptions, AnEmptyBrokerIsNone) {
  // The service passes --mqtt=${VOLO_MQTT}, empty when there is no broker.
  EXPECT_FALSE(ParseMqttOptions({"--mqtt=mqtt://broker", "--mqtt="}).Broker);
}

class MalformedMqttOption : public ::testing::TestWithParam<std::string> {};

TEST_P(MalformedMqttOption, IsRefused) { EXPECT_THROW(ParseMqttOptions({"-l", "8080", GetParam()}), EMqttOptionError); }

// The numbers must be digits to the end and within range: 30s and a leading blank fail, 86401 is
// too large, and 99999999999 does not even fit 32 bits.
INSTANTIATE_TEST_SUITE_P(Table, MalformedMqttOption,
                         ::testing::Values("--mqtt=broker", "--mqtt=mqtt://hub:pw@broker", "--mqtt=mqtt://broker:0",
                                           "--refresh=", "--refresh=-1", "--refresh=30s", "--refresh=86401",
                                           "--refresh=99999999999", "--refresh= 30", "--mqtt-discovery=",
                                           "--mqtt-discovery=a/#", "--mqtt-password-file="),
                         [](const auto& Info) { return CaseName(Info.index, Info.param); });

}  // namespace
