// The HTTP mode as an MQTT bridge: VoloCtl in a simulated LAN's controller
// namespace with three simulated sockets and a real broker (mosquitto) beside
// it, watched and commanded with mosquitto_sub and mosquitto_pub the way a
// hub does, and asked over HTTP meanwhile.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/version.h"
#include "mqtt/bridge_topics.h"
#include "protocol/mac_address.h"
#include "tests/support/http_client.h"
#include "tests/support/http_mode.h"
#include "tests/support/load_test.h"
#include "tests/support/mqtt_broker.h"
#include "tests/support/sim_lan.h"

namespace {

constexpr int32_t kListenPort = 8080;
constexpr int kRefreshSeconds = 3;
const std::vector<std::string> kMacs{"7A-76-19-0B-94-28", "7A-76-19-0B-94-29", "AC-CF-23-00-00-01"};
// Relay states the sockets start with.
const std::vector<std::string> kStates{"on", "off", "on"};

// Long enough for a start, a scan, a reconnection's first pauses and a round
// of mosquitto_sub on a busy machine.
const int64_t kWaitMs = ScaledTimeMs(20000);

std::string State(const std::string& Mac) { return StateTopic(MacAddressFromText(Mac)); }
std::string Set(const std::string& Mac) { return SetTopic(MacAddressFromText(Mac)); }

class MqttModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::size_t I = 0; I < kMacs.size(); ++I) {
      Sockets.push_back(Lan.StartSocket(static_cast<int>(I) + 1,
                                        {"--mac", kMacs[I], "--state", kStates[I] == "on" ? "1" : "0"}));
    }
    Lan.EnterController();
  }

  // Starts the HTTP mode bridged to Broker, with extra Args.
  std::unique_ptr<TProcess> Serve(const TMqttBroker& Broker, std::vector<std::string> Args = {}) {
    Args.insert(Args.begin(), {"--mqtt=" + Broker.Url(), "--refresh=" + std::to_string(kRefreshSeconds)});
    return StartHttpMode(Lan, kListenPort, Args);
  }

  // Serve, once every socket's first state is on the broker.
  std::unique_ptr<TProcess> ServeAnnounced(TMqttBroker& Broker, std::vector<std::string> Args = {}) {
    std::unique_ptr<TProcess> Server = Serve(Broker, std::move(Args));
    for (std::size_t I = 0; I < kMacs.size(); ++I) {
      EXPECT_TRUE(Broker.WaitForRetained(State(kMacs[I]), kStates[I], kWaitMs)) << kMacs[I] << " not announced";
    }
    return Server;
  }

  // The control requests (on 1, off 0) that socket Index (from 0) received.
  std::size_t ControlRequests(std::size_t Index) {
    std::size_t Count = 0;
    for (const TLoggedDatagram& Datagram : Sockets[Index]->Received()) Count += Datagram.Hex.starts_with("686400176463");
    return Count;
  }

  TSimLan Lan{3};
  std::vector<std::unique_ptr<TSimSocket>> Sockets;
};

TEST_F(MqttModeTest, EverySocketIsAnnouncedWithItsRetainedStateAndOnline) {
  TMqttBroker Broker(Lan);
  std::unique_ptr<TProcess> Server = ServeAnnounced(Broker);
  const std::vector<TBrokerMessage> Messages = Broker.Retained("#", 7, kWaitMs);
  EXPECT_EQ(OnTopic(Messages, kStatusTopic).size(), 1u);
  EXPECT_EQ(Broker.Retained(kStatusTopic, 1, kWaitMs).at(0).Payload, kOnline);
  for (const std::string& Mac : kMacs) {
    const std::vector<TBrokerMessage> Records = OnTopic(Messages, DiscoveryTopic("homeassistant", MacAddressFromText(Mac)));
    ASSERT_EQ(Records.size(), 1u) << Mac;
    EXPECT_EQ(Records[0].Payload, DiscoveryRecord(MacAddressFromText(Mac), GetFileVersion()));
  }
  EndHttpModeCleanly(*Server);
}

TEST_F(MqttModeTest, ADiscoveryPrefixOfItsOwn) {
  TMqttBroker Broker(Lan);
  std::unique_ptr<TProcess> Server = Serve(Broker, {"--mqtt-discovery=hub/found"});
  EXPECT_EQ(Broker.Retained("hub/found/switch/+/config", 3, kWaitMs).size(), 3u);
  EndHttpModeCleanly(*Server);
}

TEST_F(MqttModeTest, ASetSwitchesTheSocketAndItsNewStateIsPublished) {
  TMqttBroker Broker(Lan);
  std::unique_ptr<TProcess> Server = ServeAnnounced(Broker);
  Broker.Publish(Set(kMacs[0]), "OFF");
  EXPECT_TRUE(Broker.WaitForRetained(State(kMacs[0]), "off", kWaitMs));
  EXPECT_GE(ControlRequests(0), 1u);
  // A switch through the HTTP routes is published too.
  EXPECT_EQ(HttpRequest(kListenPort, "GET", "/on/" + kMacs[1]).Body, "{\"result\": true}");
  EXPECT_TRUE(Broker.WaitForRetained(State(kMacs[1]), "on", kWaitMs));
  EndHttpModeCleanly(*Server);
}

TEST_F(MqttModeTest, AnyOtherPayloadIsOneLineAndSwitchesNothing) {
  TMqttBroker Broker(Lan);
  std::unique_ptr<TProcess> Server = ServeAnnounced(Broker);
  Broker.Publish(Set(kMacs[0]), "toggle");
  EXPECT_TRUE(Server->WaitForStdout(
      "MQTT voloctl/7A-76-19-0B-94-28/set: \"toggle\" is neither on nor off; ignored\n", static_cast<int>(kWaitMs)));
  // A command after it is carried out: the one before it was not.
  Broker.Publish(Set(kMacs[2]), "off");
  EXPECT_TRUE(Broker.WaitForRetained(State(kMacs[2]), "off", kWaitMs));
  EXPECT_EQ(ControlRequests(0), 0u);
  EndHttpModeCleanly(*Server);
}

TEST_F(MqttModeTest, APressOfTheSocketsButtonIsPublishedWithinOneRefresh) {
  TMqttBroker Broker(Lan);
  std::unique_ptr<TProcess> Server = ServeAnnounced(Broker);
  const auto Pressed = std::chrono::steady_clock::now();
  ASSERT_TRUE(Sockets[1]->PressButton(static_cast<int>(kWaitMs)));
  ASSERT_TRUE(Broker.WaitForRetained(State(kMacs[1]), "on", kWaitMs));
  // One refresh, its scan's window, and the watcher's own second.
  EXPECT_LT(MillisecondsSince(Pressed), ScaledTimeMs(kRefreshSeconds * 1000 + 4000));
  EndHttpModeCleanly(*Server);
}

TEST_F(MqttModeTest, WhileTheBrokerIsGoneHttpServesAndAfterwardsAllIsPublishedAgain) {
  TMqttBroker Broker(Lan);
  std::unique_ptr<TProcess> Server = ServeAnnounced(Broker);
  Broker.Kill();
  EXPECT_TRUE(Server->WaitForStdout("MQTT broker 192.0.2.1:1883 lost; trying again\n", static_cast<int>(kWaitMs)));
  EXPECT_EQ(HttpRequest(kListenPort, "GET", "/off/" + kMacs[0]).Body, "{\"result\": true}");
  Broker.Restart();  // it has lost every retained message
  EXPECT_TRUE(Broker.WaitForRetained(kStatusTopic, kOnline, kWaitMs));
  EXPECT_TRUE(Broker.WaitForRetained(State(kMacs[0]), "off", kWaitMs));
  EXPECT_TRUE(Broker.WaitForRetained(State(kMacs[1]), "off", kWaitMs));
  EXPECT_EQ(Broker.Retained("homeassistant/switch/+/config", 3, kWaitMs).size(), 3u);
  const std::string Output = Server->Stdout();
  std::size_t Lines = 0;
  for (std::size_t At = Output.find("MQTT broker"); At != std::string::npos; At = Output.find("MQTT broker", At + 1)) {
    ++Lines;
  }
  EXPECT_EQ(Lines, 1u) << Output;
  EndHttpModeCleanly(*Server);
}

// A hub's switch of a socket that does not answer ends with the bridge, not
// at its time-out: the HTTP mode ends at once and cleanly while it runs.
TEST_F(MqttModeTest, TheEndStopsAHubsSwitchInProgress) {
  TMqttBroker Broker(Lan);
  std::unique_ptr<TProcess> Server = ServeAnnounced(Broker, {"-t", "30"});
  Broker.Publish(Set("11-22-33-44-55-66"), "ON");
  // Its discovery has begun.
  auto Discovered = [this] {
    for (const TLoggedDatagram& Datagram : Sockets[0]->Received()) {
      if (Datagram.Hex.starts_with("686400127167112233445566")) return true;
    }
    return false;
  };
  const auto Published = std::chrono::steady_clock::now();
  while (!Discovered() && MillisecondsSince(Published) < kWaitMs) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(Discovered()) << "the switch never began";
  const auto Signalled = std::chrono::steady_clock::now();
  EndHttpModeCleanly(*Server);
  // Unscaled: the end stops waiting for its commands after 3 s.
  EXPECT_LT(MillisecondsSince(Signalled), 2500) << "the end waited for the switch";
}

TEST_F(MqttModeTest, ACleanEndLeavesOffline) {
  TMqttBroker Broker(Lan);
  std::unique_ptr<TProcess> Server = Serve(Broker);
  ASSERT_TRUE(Broker.WaitForRetained(kStatusTopic, kOnline, kWaitMs));
  EndHttpModeCleanly(*Server);
  EXPECT_TRUE(Broker.WaitForRetained(kStatusTopic, kOffline, kWaitMs));
}

TEST_F(MqttModeTest, ABrokerThatNeedsAPasswordGetsTheOneFromItsFile) {
  TMqttBroker Broker(Lan, "hub", "s3cret");
  const std::string Path = "/tmp/volo-mqtt-password-" + std::to_string(getpid());
  std::ofstream(Path) << "s3cret\n";
  std::unique_ptr<TProcess> Server = Serve(Broker, {"--mqtt-password-file=" + Path});
  EXPECT_TRUE(Broker.WaitForRetained(kStatusTopic, kOnline, kWaitMs));
  EXPECT_TRUE(Broker.WaitForRetained(State(kMacs[2]), "on", kWaitMs));
  EndHttpModeCleanly(*Server);
  std::remove(Path.c_str());
}

TEST_F(MqttModeTest, MalformedOptionsAreInvalid) {
  for (const std::string Option : {"--mqtt=broker", "--refresh=soon", "--mqtt-discovery=a/#", "--mqtt-password-file="}) {
    const TRunResult Result = Lan.RunInController({VoloCtlPath(), "-l", std::to_string(kListenPort), Option}, 10000);
    EXPECT_EQ(Result.Stdout, "Invalid option\n") << Option;
  }
}

}  // namespace
