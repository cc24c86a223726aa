#include "mqtt/mqtt_bridge.h"

#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// Seconds between the pings that tell a lost broker.
constexpr int kKeepAliveSeconds = 30;
// The pause before asking a broker again grows from 1 s up to 30 s (the
// library's steps: 1, 4, 9, 16, 25, 30 s).
constexpr unsigned kFirstPauseSeconds = 1;
constexpr unsigned kLongestPauseSeconds = 30;
constexpr int kQuality = 1;
// How much of a hub's payload a console line shows.
constexpr std::size_t kShownPayload = 40;

void InitialiseLibrary() {
  static std::once_flag Once;
  std::call_once(Once, [] { mosquitto_lib_init(); });
}

}  // namespace

TMqttBridge::TMqttBridge(TBridgeSettings Settings, TSetHandler OnSet, TLineHandler Print)
    : Settings(std::move(Settings)), OnSet(std::move(OnSet)), Print(std::move(Print)) {}

TMqttBridge::~TMqttBridge() {
  Stop(0);
  if (Client != nullptr) mosquitto_destroy(Client);
}

void TMqttBridge::Start() {
  InitialiseLibrary();
  // A client id of the library's choosing, with a clean session: no
  // subscription outlives the process.
  Client = mosquitto_new(nullptr, true, this);
  if (Client == nullptr) throw EMqttBridgeError(std::string("MQTT client: ") + std::strerror(errno));
  if (!Settings.Broker.User.empty()) {
    const char* Password = Settings.Password ? Settings.Password->c_str() : nullptr;
    mosquitto_username_pw_set(Client, Settings.Broker.User.c_str(), Password);
  }
  mosquitto_will_set(Client, kStatusTopic, static_cast<int>(std::strlen(kOffline)), kOffline, kQuality, true);
  mosquitto_reconnect_delay_set(Client, kFirstPauseSeconds, kLongestPauseSeconds, true);
  mosquitto_connect_callback_set(Client, &TMqttBridge::OnConnectCallback);
  mosquitto_disconnect_callback_set(Client, &TMqttBridge::OnDisconnectCallback);
  mosquitto_message_callback_set(Client, &TMqttBridge::OnMessageCallback);
  mosquitto_publish_callback_set(Client, &TMqttBridge::OnPublishCallback);
  // The loop first: a connection that fails later (refused, say) then
  // reaches it, and it asks again.
  const int Loop = mosquitto_loop_start(Client);
  if (Loop != MOSQ_ERR_SUCCESS) throw EMqttBridgeError(std::string("MQTT client: ") + mosquitto_strerror(Loop));
  {
    TMutexLock Guard(Lock);
    Looping = true;
  }
  const int Connect = mosquitto_connect_async(Client, Settings.Broker.Host.c_str(), Settings.Broker.Port, kKeepAliveSeconds);
  if (Connect == MOSQ_ERR_SUCCESS) return;
  // Failed at once (a name that does not resolve, a network that is not
  // there yet): the loop has no connection to ask again for, so the
  // retrier does, until a try gets that far.
  const std::string Reason = Connect == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(Connect);
  {
    TMutexLock Guard(Lock);
    InOutage = true;
  }
  if (Print) Print("MQTT broker " + BrokerName(Settings.Broker) + " cannot be reached (" + Reason + "); trying again");
  Retrier = std::thread([this] { RetryConnect(); });
}

void TMqttBridge::RetryConnect() {
  std::chrono::seconds Pause(kFirstPauseSeconds);
  TMutexLock Guard(Lock);
  for (;;) {
    if (Lock.WaitFor(Woken, Pause, [this]() REQUIRES(Lock) { return Ending; })) return;
    Guard.Unlock();
    const int Connect = mosquitto_reconnect_async(Client);
    Guard.Lock();
    if (Connect == MOSQ_ERR_SUCCESS) return;
    Pause = std::min(Pause * 2, std::chrono::seconds(kLongestPauseSeconds));
  }
}

void TMqttBridge::Publish(const TMacAddress& MacAddress, bool On) {
  TMutexLock Guard(Lock);
  const auto [Entry, New] = Sockets.try_emplace(MacAddress, On);
  if (!New && Entry->second == On) return;
  Entry->second = On;
  if (Connected && !Ending) SendSocket(MacAddress, On, New);
}

void TMqttBridge::Stop(uint32_t TimeoutMs) {
  {
    TMutexLock Guard(Lock);
    if (Ending || !Looping) {
      Ending = true;
      return;
    }
    Ending = true;
    Woken.notify_all();
    if (Connected) {
      OfflineMessage = Send(kStatusTopic, kOffline);
      if (OfflineMessage != 0) {
        Lock.WaitFor(Woken, std::chrono::milliseconds(TimeoutMs), [this]() REQUIRES(Lock) { return OfflineSent; });
      }
    }
  }
  if (Retrier.joinable()) Retrier.join();
  mosquitto_disconnect(Client);
  mosquitto_loop_stop(Client, false);
}

void TMqttBridge::OnConnectCallback(mosquitto*, void* Self, int Code) { static_cast<TMqttBridge*>(Self)->OnConnect(Code); }

void TMqttBridge::OnDisconnectCallback(mosquitto*, void* Self, int Code) {
  static_cast<TMqttBridge*>(Self)->OnDisconnect(Code);
}

void TMqttBridge::OnMessageCallback(mosquitto*, void* Self, const mosquitto_message* Message) {
  const std::string Topic = Message->topic == nullptr ? std::string() : std::string(Message->topic);
  const std::string Payload(static_cast<const char*>(Message->payload), static_cast<std::size_t>(Message->payloadlen));
  static_cast<TMqttBridge*>(Self)->OnMessage(Topic, Payload, Message->retain);
}

void TMqttBridge::OnPublishCallback(mosquitto*, void* Self, int MessageId) {
  static_cast<TMqttBridge*>(Self)->OnPublish(MessageId);
}

void TMqttBridge::OnConnect(int Code) {
  std::string Line;
  {
    TMutexLock Guard(Lock);
    if (Code != 0) {
      // Refused (a wrong password, say): the loop asks again after a pause.
      if (!InOutage) {
        Line = "MQTT broker " + BrokerName(Settings.Broker) + " refused the connection (" +
               mosquitto_connack_string(Code) + "); trying again";
      }
      InOutage = true;
    } else {
      Connected = true;
      EverConnected = true;
      InOutage = false;
      if (Ending) return;
      // Everything again: the broker may have lost its retained messages.
      Send(kStatusTopic, kOnline);
      mosquitto_subscribe(Client, nullptr, kSetTopicFilter, kQuality);
      for (const auto& [MacAddress, On] : Sockets) SendSocket(MacAddress, On, true);
    }
  }
  if (!Line.empty() && Print) Print(Line);
}

void TMqttBridge::OnDisconnect(int Code) {
  std::string Line;
  {
    TMutexLock Guard(Lock);
    Connected = false;
    if (Code == 0 || Ending) return;  // our own disconnect
    // The library's code tells little here (its errno is long gone).
    if (!InOutage) {
      Line = "MQTT broker " + BrokerName(Settings.Broker) + (EverConnected ? " lost" : " cannot be reached") +
             "; trying again";
    }
    InOutage = true;
  }
  if (!Line.empty() && Print) Print(Line);
}

void TMqttBridge::OnMessage(const std::string& Topic, const std::string& Payload, bool Retained) {
  // A retained command is an old one: it would switch the socket again at
  // every connection.
  if (Retained) return;
  const std::optional<TMacAddress> Socket = SocketOfSetTopic(Topic);
  const std::optional<bool> On = ParseSetPayload(Payload);
  if (Socket && On) {
    if (OnSet) OnSet(*Socket, *On);
    return;
  }
  if (!Print) return;
  if (!Socket) {
    Print("MQTT topic " + ConsoleText(Topic, kShownPayload) + " names no socket; ignored");
  } else {
    Print("MQTT " + ConsoleText(Topic, kShownPayload) + ": \"" + ConsoleText(Payload, kShownPayload) +
          "\" is neither on nor off; ignored");
  }
}

void TMqttBridge::OnPublish(int MessageId) {
  TMutexLock Guard(Lock);
  if (MessageId != OfflineMessage || OfflineMessage == 0) return;
  OfflineSent = true;
  Woken.notify_all();
}

int TMqttBridge::Send(const std::string& Topic, const std::string& Payload) {
  int MessageId = 0;
  const int Code = mosquitto_publish(Client, &MessageId, Topic.c_str(), static_cast<int>(Payload.size()), Payload.data(),
                                     kQuality, true);
  return Code == MOSQ_ERR_SUCCESS ? MessageId : 0;
}

void TMqttBridge::SendSocket(const TMacAddress& MacAddress, bool On, bool Announce) {
  if (Announce) Send(DiscoveryTopic(Settings.DiscoveryPrefix, MacAddress), DiscoveryRecord(MacAddress, Settings.Version));
  Send(StateTopic(MacAddress), StatePayload(On));
}
