// TMqttBridge: the HTTP mode's bridge to an MQTT broker, so that a hub finds
// every socket by itself, sees its state as it changes and switches it.
//
// It announces each socket it is told of (Publish) for discovery, keeps the
// socket's state retained on the broker, and hands every command that a hub
// publishes on a socket's command topic to its OnSet handler (the topics:
// mqtt/bridge_topics.h). The broker learns "online" on the status topic once
// connected, and "offline" as the last will when the bridge goes away and on
// a clean end (Stop). A broker that goes away is asked again after a pause
// that grows from 1 s to 30 s; each outage gives one console line, and after
// every connection the bridge publishes the status, the discovery records and
// the states again, as the broker may have lost its retained messages.
//
// The MQTT client is libmosquitto's, with its own network thread (the loop).
//
// Lifetime: create, Start, and before destroying it, Stop. Handlers given to
// the constructor must outlive the bridge.
//
// Threads: Start and Stop belong to the creator, as does the retrier, a
// thread that asks the broker again when its first try failed before it
// reached the loop; Publish may be called from
// any thread, also before Start and after Stop (it is then only kept). OnSet
// and Print run on the loop thread, one at a time; they must return soon and
// must not call Stop. One lock (Lock) guards the sockets known, the
// connection's state and the clean end; publishing happens under it, so the
// broker receives a socket's states in the order Publish was called. The lock
// is never held while a handler runs or while Stop waits.
#ifndef VOLO_MQTT_MQTT_BRIDGE_H_
#define VOLO_MQTT_MQTT_BRIDGE_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "mqtt/broker_url.h"
#include "mqtt/bridge_topics.h"
#include "platform/mutex.h"
#include "protocol/mac_address.h"

struct mosquitto;
struct mosquitto_message;

// The bridge cannot start: the library cannot make a client or a thread.
class EMqttBridgeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TBridgeSettings {
  TBrokerAddress Broker;
  std::optional<std::string> Password;  // with Broker.User only
  std::string DiscoveryPrefix = kDefaultDiscoveryPrefix;
  std::string Version;  // the program's, for the discovery records
};

// A hub asks for MacAddress to be switched on (On) or off.
using TSetHandler = std::function<void(const TMacAddress& MacAddress, bool On)>;
// One console line.
using TLineHandler = std::function<void(const std::string& Line)>;

class TMqttBridge {
 public:
  TMqttBridge(TBridgeSettings Settings, TSetHandler OnSet, TLineHandler Print);
  TMqttBridge(const TMqttBridge&) = delete;
  TMqttBridge& operator=(const TMqttBridge&) = delete;
  // Stops as Stop(0) would, should Stop not have been called.
  ~TMqttBridge();

  // Starts the loop, which connects; a broker that cannot be reached yet is
  // one outage (one console line) and is asked again. Throws
  // EMqttBridgeError when the client or its thread cannot be made.
  void Start() EXCLUDES(Lock);

  // MacAddress is on (On) or off: announced for discovery when it is new,
  // and its state published (retained) when it is new or has changed.
  void Publish(const TMacAddress& MacAddress, bool On) EXCLUDES(Lock);

  // The clean end: publishes "offline" and waits up to TimeoutMs for the
  // broker to take it, then disconnects and ends the loop. Harmless when
  // repeated.
  void Stop(uint32_t TimeoutMs) EXCLUDES(Lock);

 private:
  static void OnConnectCallback(mosquitto* Client, void* Self, int Code);
  static void OnDisconnectCallback(mosquitto* Client, void* Self, int Code);
  static void OnMessageCallback(mosquitto* Client, void* Self, const mosquitto_message* Message);
  static void OnPublishCallback(mosquitto* Client, void* Self, int MessageId);

  void OnConnect(int Code) EXCLUDES(Lock);
  void OnDisconnect(int Code) EXCLUDES(Lock);
  void OnMessage(const std::string& Topic, const std::string& Payload, bool Retained) EXCLUDES(Lock);
  void OnPublish(int MessageId) EXCLUDES(Lock);

  // A retained message at quality 1; its message id, 0 when not sent.
  int Send(const std::string& Topic, const std::string& Payload) REQUIRES(Lock);
  void SendSocket(const TMacAddress& MacAddress, bool On, bool Announce) REQUIRES(Lock);
  // The retrier's run: asks the broker again, with a growing pause, until a
  // try gets as far as the loop or the bridge ends.
  void RetryConnect() EXCLUDES(Lock);

  // Constant after construction.
  const TBridgeSettings Settings;
  const TSetHandler OnSet;
  const TLineHandler Print;
  mosquitto* Client = nullptr;  // made by Start, released by the destructor
  // Started by Start when the first try fails at once; joined by Stop.
  std::thread Retrier;

  TMutex Lock;
  // Stop's wait for "offline" to be taken, and the retrier's pause.
  std::condition_variable Woken;
  std::map<TMacAddress, bool> Sockets GUARDED_BY(Lock);
  bool Connected GUARDED_BY(Lock) = false;
  bool InOutage GUARDED_BY(Lock) = false;
  bool EverConnected GUARDED_BY(Lock) = false;
  bool Looping GUARDED_BY(Lock) = false;
  bool Ending GUARDED_BY(Lock) = false;
  int OfflineMessage GUARDED_BY(Lock) = 0;
  bool OfflineSent GUARDED_BY(Lock) = false;
};

#endif  // VOLO_MQTT_MQTT_BRIDGE_H_
