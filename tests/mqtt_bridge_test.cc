// The MQTT bridge against a real broker (mosquitto) in a simulated LAN's
// controller namespace, watched with mosquitto_sub and talked to with
// mosquitto_pub: what a hub sees and what it can ask.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/version.h"
#include "mqtt/bridge_topics.h"
#include "mqtt/broker_password.h"
#include "mqtt/mqtt_bridge.h"
#include "tests/support/load_test.h"
#include "tests/support/mqtt_broker.h"
#include "tests/support/sim_lan.h"

namespace {

// Runs the bridge inside the test process against a real broker and checks both directions: what
// ends up retained on the broker, and which switch requests and console lines come back through
// the bridge's two callbacks. Both callbacks write into one mutex-guarded holder, on which the
// test thread waits with a time limit. States may be published before the bridge is started, while
// it is connected or while the broker is away, and the tests expect the latest one on the broker
// in each case. Stopping comes last and is itself under test for its speed and for the status it
// leaves.
const TMacAddress kFirst{0x7A, 0x76, 0x19, 0x0B, 0x94, 0x28};
const TMacAddress kSecond{0x7A, 0x76, 0x19, 0x0B, 0x94, 0x29};
const TMacAddress kThird{0xAC, 0xCF, 0x23, 0x00, 0x00, 0x01};

// What the bridge hands to its holder: switch requests and console lines.
class THolder {
 public:
  // Takes the lock because the bridge may call this on another thread while the test waits.
  void Set(const TMacAddress& MacAddress, bool On) {
    std::lock_guard<std::mutex> Guard(Lock);
    Requests.emplace_back(MacAddress, On);
    Changed.notify_all();
  }
  void Line(const std::string& Text) {
    std::lock_guard<std::mutex> Guard(Lock);
    Lines.push_back(Text);
    Changed.notify_all();
  }
  // The requests, once there are Count of them or after TimeoutMs.
  std::vector<std::pair<TMacAddress, bool>> WaitForRequests(std::size_t Count, int64_t TimeoutMs) {
    std::unique_lock<std::mutex> Guard(Lock);
    // The condition is tested before sleeping, so requests that came earlier count and a spurious
    // wake-up does no harm. The result of the wait is dropped: after a time-out the list is just
    // shorter than Count, so callers must check its size before indexing.
    Changed.wait_for(Guard, std::chrono::milliseconds(TimeoutMs), [&] { return Requests.size() >= Count; });
    return Requests;
  }
  std::vector<std::string> WaitForLines(std::size_t Count, int64_t TimeoutMs) {
    std::unique_lock<std::mutex> Guard(Lock);
    // All lines so far are returned, not just Count of them, so a caller that expects exactly one
    // also notices a second that is already there.
    Changed.wait_for(Guard, std::chrono::milliseconds(TimeoutMs), [&] { return Lines.size() >= Count; });
    return Lines;
  }
  // Does not wait, so it is only meaningful once something else has shown that the bridge got far
  // enough.
  std::vector<std::string> AllLines() {
    std::lock_guard<std::mutex> Guard(Lock);
    return Lines;
  }

 private:
  std::mutex Lock;
  // Shared by both lists: a new line also wakes a waiter for requests, which checks its own count
  // and sleeps on.
  std::condition_variable Changed;
  std::vector<std::pair<TMacAddress, bool>> Requests;
  std::vector<std::string> Lines;
};

// Long enough for a connection, a reconnection's pause (1 s first) and a
// round of mosquitto_sub on a busy machine.
const int64_t kWaitMs = ScaledTimeMs(15000);

class MqttBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { Lan.EnterController(); }

  // Without a Password the setting stays an empty optional, which is distinct from an empty
  // password. The discovery prefix is left at its default, which the tests expect to be
  // "homeassistant". The callbacks capture the fixture, so the bridge must not outlive it; a local
  // in the test body does not.
  std::unique_ptr<TMqttBridge> MakeBridge(const std::string& User = "", std::optional<std::string> Password = {}) {
    TBridgeSettings Settings;
    Settings.Broker = {User, TSimLan::ControllerIp(), TMqttBroker::kPort};
    Settings.Password = std::move(Password);
    Settings.Version = GetFileVersion();
    return std::make_unique<TMqttBridge>(
        Settings, [this](const TMacAddress& Mac, bool On) { Holder.Set(Mac, On); },
        [this](const std::string& Line) { Holder.Line(Line); });
  }

  TSimLan Lan{1};  // the LAN needs a socket; the bridge talks to none
  THolder Holder;
};

TEST_F(MqttBridgeTest, AnnouncesEverySocketWithItsRetainedStateOnceOnline) {
  TMqttBroker Broker(Lan);
  std::unique_ptr<TMqttBridge> Bridge = MakeBridge();
  Bridge->Publish(kFirst, true);  // known before the connection
  Bridge->Start();
  // Splits the test in two: kFirst was handed over before the connection, the other two go through
  // a live one.
  ASSERT_TRUE(Broker.WaitForRetained(kStatusTopic, kOnline, kWaitMs));
  Bridge->Publish(kSecond, false);
  Bridge->Publish(kThird, false);
  Bridge->Publish(kThird, true);  // a change

  ASSERT_TRUE(Broker.WaitForRetained(StateTopic(kThird), "on", kWaitMs));
  // Seven messages: three states, three discovery records and one status.
  const std::vector<TBrokerMessage> Messages = Broker.Retained("#", 7, kWaitMs);
  for (const TBrokerMessage& Message : Messages) EXPECT_TRUE(Message.Retained) << Message.Topic;
  const std::vector<std::pair<TMacAddress, std::string>> Expected{{kFirst, "on"}, {kSecond, "off"}, {kThird, "on"}};
  for (const auto& [Mac, State] : Expected) {
    const std::vector<TBrokerMessage> States = OnTopic(Messages, StateTopic(Mac));
    ASSERT_EQ(States.size(), 1u) << StateTopic(Mac);
    EXPECT_EQ(States[0].Payload, State);
    const std::vector<TBrokerMessage> Records = OnTopic(Messages, DiscoveryTopic("homeassistant", Mac));
    ASSERT_EQ(Records.size(), 1u) << DiscoveryTopic("homeassistant", Mac);
    EXPECT_EQ(Records[0].Payload, DiscoveryRecord(Mac, GetFileVersion()));
  }
  EXPECT_EQ(OnTopic(Messages, kStatusTopic).size(), 1u);
  Bridge->Stop(2000);
  // The streamed text is evaluated only when the expectation fails, so front() is never called on
  // an empty list.
  EXPECT_TRUE(Holder.AllLines().empty()) << Holder.AllLines().front();
}

TEST_F(MqttBridgeTest, CommandsSwitchInAnyCaseAndOtherPayloadsGiveOneLine) {
  TMqttBroker Broker(Lan);
  std::unique_ptr<TMqttBridge> Bridge = MakeBridge();
  Bridge->Publish(kFirst, false);
  Bridge->Start();
  ASSERT_TRUE(Broker.WaitForRetained(kStatusTopic, kOnline, kWaitMs));
  // Sent ahead of the valid commands, so that its line is expected to be there once both requests
  // have arrived.
  Broker.Publish(SetTopic(kFirst), "toggle");
  Broker.Publish(SetTopic(kFirst), "ON");
  // kSecond was never published to the bridge, yet a command for it must still be handed on.
  Broker.Publish(SetTopic(kSecond), "oFf");
  const auto Requests = Holder.WaitForRequests(2, kWaitMs);
  ASSERT_EQ(Requests.size(), 2u);
  EXPECT_EQ(Requests[0], std::make_pair(kFirst, true));
  EXPECT_EQ(Requests[1], std::make_pair(kSecond, false));
  const std::vector<std::string> Lines = Holder.AllLines();
  ASSERT_EQ(Lines.size(), 1u);
  EXPECT_EQ(Lines[0], "MQTT voloctl/7A-76-19-0B-94-28/set: \"toggle\" is neither on nor off; ignored");
  Bridge->Stop(2000);
}

TEST_F(MqttBridgeTest, AfterTheBrokerCameBackEverythingIsPublishedAgain) {
  TMqttBroker Broker(Lan);
  std::unique_ptr<TMqttBridge> Bridge = MakeBridge();
  Bridge->Publish(kFirst, false);
  Bridge->Start();
  ASSERT_TRUE(Broker.WaitForRetained(StateTopic(kFirst), "off", kWaitMs));

  Broker.Kill();
  const std::vector<std::string> Lines = Holder.WaitForLines(1, kWaitMs);
  ASSERT_EQ(Lines.size(), 1u);
  // rfind with position 0 looks only at the start, so this is a prefix test that leaves the rest
  // of the line open.
  EXPECT_EQ(Lines[0].rfind("MQTT broker 192.0.2.1:1883 lost; trying again", 0), 0u) << Lines[0];
  Bridge->Publish(kFirst, true);  // while the broker is gone
  Bridge->Publish(kSecond, true);
  Broker.Restart();  // with nothing retained

  EXPECT_TRUE(Broker.WaitForRetained(kStatusTopic, kOnline, kWaitMs));
  EXPECT_TRUE(Broker.WaitForRetained(StateTopic(kFirst), "on", kWaitMs));
  EXPECT_TRUE(Broker.WaitForRetained(StateTopic(kSecond), "on", kWaitMs));
  EXPECT_EQ(Broker.Retained(DiscoveryTopic("homeassistant", kFirst), 1, kWaitMs).size(), 1u);
  // Counted after the reconnection, so neither repeated attempts nor the recovery may have added a
  // line.
  EXPECT_EQ(Holder.AllLines().size(), 1u) << "one line per outage";
  Bridge->Stop(2000);
}

TEST_F(MqttBridgeTest, ABrokerNotThereAtStartIsOneOutage) {
  std::unique_ptr<TMqttBridge> Bridge = MakeBridge();
  Bridge->Publish(kFirst, true);
  Bridge->Start();
  // Waiting for the line proves that an attempt failed before the broker below comes up.
  const std::vector<std::string> Lines = Holder.WaitForLines(1, kWaitMs);
  ASSERT_EQ(Lines.size(), 1u);
  EXPECT_EQ(Lines[0].rfind("MQTT broker 192.0.2.1:1883 cannot be reached; trying again", 0), 0u) << Lines[0];
  TMqttBroker Broker(Lan);
  EXPECT_TRUE(Broker.WaitForRetained(kStatusTopic, kOnline, kWaitMs));
  EXPECT_TRUE(Broker.WaitForRetained(StateTopic(kFirst), "on", kWaitMs));
  EXPECT_EQ(Holder.AllLines().size(), 1u) << "one line per outage";
  Bridge->Stop(2000);
}

TEST_F(MqttBridgeTest, ABrokerNameThatDoesNotResolveIsOneLineAndHoldsNoEndUp) {
  TBridgeSettings Settings;
  // A name that no resolver knows (inside the LAN, no resolver is reached):
  // the connection fails at once.
  Settings.Broker = {"", "no-such-broker.invalid", TMqttBroker::kPort};
  // Built by hand because MakeBridge always fills in the controller's address.
  TMqttBridge Bridge(
      Settings, [](const TMacAddress&, bool) {}, [this](const std::string& Line) { Holder.Line(Line); });
  Bridge.Start();
  const std::vector<std::string> Lines = Holder.WaitForLines(1, kWaitMs);
  ASSERT_EQ(Lines.size(), 1u);
  EXPECT_EQ(Lines[0], "MQTT broker no-such-broker.invalid:1883 cannot be reached (Lookup error.); trying again");
  const auto Start = std::chrono::steady_clock::now();
  Bridge.Stop(1000);
  EXPECT_LT(MillisecondsSince(Start), ScaledTimeMs(3000));
}

TEST_F(MqttBridgeTest, ACleanEndLeavesOffline) {
  TMqttBroker Broker(Lan);
  std::unique_ptr<TMqttBridge> Bridge = MakeBridge();
  Bridge->Start();
  ASSERT_TRUE(Broker.WaitForRetained(kStatusTopic, kOnline, kWaitMs));
  // Gets the long limit instead of the usual 2000 ms, so that a busy machine does not cut off the
  // offline message checked next.
  Bridge->Stop(static_cast<uint32_t>(kWaitMs));
  EXPECT_TRUE(Broker.WaitForRetained(kStatusTopic, kOffline, kWaitMs));
}

TEST_F(MqttBridgeTest, AnEndWithoutTheBrokerDoesNotWaitForIt) {
  TMqttBroker Broker(Lan);
  std::unique_ptr<TMqttBridge> Bridge = MakeBridge();
  Bridge->Start();
  ASSERT_TRUE(Broker.WaitForRetained(kStatusTopic, kOnline, kWaitMs));
  Broker.Kill();
  // Makes sure the bridge has noticed the loss, so that Stop runs without a connection.
  ASSERT_EQ(Holder.WaitForLines(1, kWaitMs).size(), 1u);
  const auto Start = std::chrono::steady_clock::now();
  Bridge->Stop(1000);
  // Destroyed inside the timed span, so a destructor that waits would fail the test too.
  Bridge.reset();
  EXPECT_LT(MillisecondsSince(Start), ScaledTimeMs(3000));
}

TEST_F(MqttBridgeTest, ABrokerThatNeedsAPasswordTakesTheOneFromItsFile) {
  TMqttBroker Broker(Lan, "hub", "s3cret pass");
  const std::string Path = "/tmp/volo-broker-password-" + std::to_string(getpid());
  // The temporary stream is closed at the end of this statement, so the file is complete before it
  // is read. The line end must not become part of the password, while the inner space must.
  std::ofstream(Path) << "s3cret pass\n";
  std::unique_ptr<TMqttBridge> Bridge = MakeBridge("hub", ReadPasswordFile(Path));
  // Removed before the start: the password has been read by now, and the bridge has to manage
  // without the file.
  std::remove(Path.c_str());
  Bridge->Publish(kFirst, true);
  Bridge->Start();
  EXPECT_TRUE(Broker.WaitForRetained(kStatusTopic, kOnline, kWaitMs));
  EXPECT_TRUE(Broker.WaitForRetained(StateTopic(kFirst), "on", kWaitMs));
  Bridge->Stop(2000);
  EXPECT_TRUE(Holder.AllLines().empty());
}

TEST_F(MqttBridgeTest, AWrongPasswordIsOneLine) {
  TMqttBroker Broker(Lan, "hub", "s3cret");
  std::unique_ptr<TMqttBridge> Bridge = MakeBridge("hub", "wrong");
  Bridge->Start();
  const std::vector<std::string> Lines = Holder.WaitForLines(1, kWaitMs);
  ASSERT_EQ(Lines.size(), 1u);
  // The prefix stops at the bracket, leaving the reason given for the refusal open.
  EXPECT_EQ(Lines[0].rfind("MQTT broker 192.0.2.1:1883 refused the connection (", 0), 0u) << Lines[0];
  Bridge->Stop(2000);
}

}  // namespace
