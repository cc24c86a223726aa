// A real MQTT broker (Debian's mosquitto) for the bridge's tests, listening
// on the controller's address of a simulated LAN, and its clients
// (mosquitto_sub, mosquitto_pub) run in the controller's namespace to watch
// and to talk to it. The broker keeps nothing on disk: killed and started
// again, it has lost its retained messages.
//
// Failures to start throw std::runtime_error, which fails the running test.
// Not thread-safe: one test thread uses it.
#ifndef VOLO_TESTS_SUPPORT_MQTT_BROKER_H_
#define VOLO_TESTS_SUPPORT_MQTT_BROKER_H_

#include <memory>
#include <string>
#include <vector>

#include "tests/support/sim_lan.h"

// One message as mosquitto_sub showed it.
struct TBrokerMessage {
  bool Retained = false;
  std::string Topic;
  std::string Payload;
};

class TMqttBroker {
 public:
  static constexpr int kPort = 1883;

  // Starts the broker in Lan's controller namespace. With a User, it admits
  // only that user with Password; else anyone.
  explicit TMqttBroker(TSimLan& Lan, const std::string& User = "", const std::string& Password = "");
  TMqttBroker(const TMqttBroker&) = delete;
  TMqttBroker& operator=(const TMqttBroker&) = delete;
  ~TMqttBroker();

  // "mqtt://[User@]192.0.2.1".
  std::string Url() const;
  // Kills the broker (SIGKILL: no goodbye to its clients) and waits for its end.
  void Kill();
  // Starts it again after Kill, with nothing retained.
  void Restart();

  // The retained messages of the topics Filter matches, once Count of them
  // are there or TimeoutMs has passed.
  std::vector<TBrokerMessage> Retained(const std::string& Filter, int Count, int TimeoutMs);
  // True once the retained message of Topic is Payload, false after
  // TimeoutMs.
  bool WaitForRetained(const std::string& Topic, const std::string& Payload, int TimeoutMs);
  // Publishes Payload on Topic (not retained).
  void Publish(const std::string& Topic, const std::string& Payload);

 private:
  void Start();
  std::vector<std::string> ClientArguments() const;

  TSimLan& Lan;
  std::string User;
  std::string Password;
  std::string Directory;
  std::unique_ptr<TProcess> Process;
};

// The messages of Messages whose topic is Topic.
std::vector<TBrokerMessage> OnTopic(const std::vector<TBrokerMessage>& Messages, const std::string& Topic);

#endif  // VOLO_TESTS_SUPPORT_MQTT_BROKER_H_
