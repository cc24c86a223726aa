#include "mqtt/mqtt_bridge.h"

#include <dlfcn.h>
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

// libmosquitto's functions that the bridge calls. The library is loaded when
// a bridge first starts, not with the program: it and the libraries that it
// needs (libssl, libcrypto) cost the loader more than the whole start of
// every other mode.
struct TMosquitto {
  decltype(&mosquitto_connack_string) ConnackString = nullptr;
  decltype(&mosquitto_connect_async) ConnectAsync = nullptr;
  decltype(&mosquitto_connect_callback_set) ConnectCallbackSet = nullptr;
  decltype(&mosquitto_destroy) Destroy = nullptr;
  decltype(&mosquitto_disconnect) Disconnect = nullptr;
  decltype(&mosquitto_disconnect_callback_set) DisconnectCallbackSet = nullptr;
  decltype(&mosquitto_lib_init) LibInit = nullptr;
  decltype(&mosquitto_loop_start) LoopStart = nullptr;
  decltype(&mosquitto_loop_stop) LoopStop = nullptr;
  decltype(&mosquitto_message_callback_set) MessageCallbackSet = nullptr;
  decltype(&mosquitto_new) New = nullptr;
  decltype(&mosquitto_publish) Publish = nullptr;
  decltype(&mosquitto_publish_callback_set) PublishCallbackSet = nullptr;
  decltype(&mosquitto_reconnect_async) ReconnectAsync = nullptr;
  decltype(&mosquitto_reconnect_delay_set) ReconnectDelaySet = nullptr;
  decltype(&mosquitto_strerror) StrError = nullptr;
  decltype(&mosquitto_subscribe) Subscribe = nullptr;
  decltype(&mosquitto_username_pw_set) UsernamePwSet = nullptr;
  decltype(&mosquitto_will_set) WillSet = nullptr;
};

constexpr const char* kMosquittoLibrary = "libmosquitto.so.1";

template <typename TFunction>
void Resolve(void* Library, const char* Name, TFunction& Function) {
  Function = reinterpret_cast<TFunction>(dlsym(Library, Name));
  if (Function == nullptr) {
    throw EMqttBridgeError(std::string("MQTT client: ") + kMosquittoLibrary + " has no " + Name);
  }
}

TMosquitto LoadMosquitto() {
  void* Library = dlopen(kMosquittoLibrary, RTLD_NOW | RTLD_LOCAL);
  if (Library == nullptr) throw EMqttBridgeError(std::string("MQTT client: ") + dlerror());
  TMosquitto Functions;
  Resolve(Library, "mosquitto_connack_string", Functions.ConnackString);
  Resolve(Library, "mosquitto_connect_async", Functions.ConnectAsync);
  Resolve(Library, "mosquitto_connect_callback_set", Functions.ConnectCallbackSet);
  Resolve(Library, "mosquitto_destroy", Functions.Destroy);
  Resolve(Library, "mosquitto_disconnect", Functions.Disconnect);
  Resolve(Library, "mosquitto_disconnect_callback_set", Functions.DisconnectCallbackSet);
  Resolve(Library, "mosquitto_lib_init", Functions.LibInit);
  Resolve(Library, "mosquitto_loop_start", Functions.LoopStart);
  Resolve(Library, "mosquitto_loop_stop", Functions.LoopStop);
  Resolve(Library, "mosquitto_message_callback_set", Functions.MessageCallbackSet);
  Resolve(Library, "mosquitto_new", Functions.New);
  Resolve(Library, "mosquitto_publish", Functions.Publish);
  Resolve(Library, "mosquitto_publish_callback_set", Functions.PublishCallbackSet);
  Resolve(Library, "mosquitto_reconnect_async", Functions.ReconnectAsync);
  Resolve(Library, "mosquitto_reconnect_delay_set", Functions.ReconnectDelaySet);
  Resolve(Library, "mosquitto_strerror", Functions.StrError);
  Resolve(Library, "mosquitto_subscribe", Functions.Subscribe);
  Resolve(Library, "mosquitto_username_pw_set", Functions.UsernamePwSet);
  Resolve(Library, "mosquitto_will_set", Functions.WillSet);
  Functions.LibInit();
  return Functions;  // the library stays loaded for the life of the process
}

// The functions, loaded and initialised once; throws EMqttBridgeError when
// the library cannot be loaded (and tries again on the next call).
const TMosquitto& Mosquitto() {
  static const TMosquitto Functions = LoadMosquitto();
  return Functions;
}

}  // namespace

TMqttBridge::TMqttBridge(TBridgeSettings Settings, TSetHandler OnSet, TLineHandler Print)
    : Settings(std::move(Settings)), OnSet(std::move(OnSet)), Print(std::move(Print)) {}

TMqttBridge::~TMqttBridge() {
  Stop(0);
  if (Client != nullptr) Mosquitto().Destroy(Client);
}

void TMqttBridge::Start() {
  // A client id of the library's choosing, with a clean session: no
  // subscription outlives the process.
  Client = Mosquitto().New(nullptr, true, this);
  if (Client == nullptr) throw EMqttBridgeError(std::string("MQTT client: ") + std::strerror(errno));
  if (!Settings.Broker.User.empty()) {
    const char* Password = Settings.Password ? Settings.Password->c_str() : nullptr;
    Mosquitto().UsernamePwSet(Client, Settings.Broker.User.c_str(), Password);
  }
  Mosquitto().WillSet(Client, kStatusTopic, static_cast<int>(std::strlen(kOffline)), kOffline, kQuality, true);
  Mosquitto().ReconnectDelaySet(Client, kFirstPauseSeconds, kLongestPauseSeconds, true);
  Mosquitto().ConnectCallbackSet(Client, &TMqttBridge::OnConnectCallback);
  Mosquitto().DisconnectCallbackSet(Client, &TMqttBridge::OnDisconnectCallback);
  Mosquitto().MessageCallbackSet(Client, &TMqttBridge::OnMessageCallback);
  Mosquitto().PublishCallbackSet(Client, &TMqttBridge::OnPublishCallback);
  // The loop first: a connection that fails later (refused, say) then
  // reaches it, and it asks again.
  const int Loop = Mosquitto().LoopStart(Client);
  if (Loop != MOSQ_ERR_SUCCESS) throw EMqttBridgeError(std::string("MQTT client: ") + Mosquitto().StrError(Loop));
  {
    TMutexLock Guard(Lock);
    Looping = true;
  }
  const int Connect = Mosquitto().ConnectAsync(Client, Settings.Broker.Host.c_str(), Settings.Broker.Port, kKeepAliveSeconds);
  if (Connect == MOSQ_ERR_SUCCESS) return;
  // Failed at once (a name that does not resolve, a network that is not
  // there yet): the loop has no connection to ask again for, so the
  // retrier does, until a try gets that far.
  const std::string Reason = Connect == MOSQ_ERR_ERRNO ? std::strerror(errno) : Mosquitto().StrError(Connect);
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
    const int Connect = Mosquitto().ReconnectAsync(Client);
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
  Mosquitto().Disconnect(Client);
  Mosquitto().LoopStop(Client, false);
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
               Mosquitto().ConnackString(Code) + "); trying again";
      }
      InOutage = true;
    } else {
      Connected = true;
      EverConnected = true;
      InOutage = false;
      if (Ending) return;
      // Everything again: the broker may have lost its retained messages.
      Send(kStatusTopic, kOnline);
      Mosquitto().Subscribe(Client, nullptr, kSetTopicFilter, kQuality);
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
  const int Code = Mosquitto().Publish(Client, &MessageId, Topic.c_str(), static_cast<int>(Payload.size()), Payload.data(),
                                     kQuality, true);
  return Code == MOSQ_ERR_SUCCESS ? MessageId : 0;
}

void TMqttBridge::SendSocket(const TMacAddress& MacAddress, bool On, bool Announce) {
  if (Announce) Send(DiscoveryTopic(Settings.DiscoveryPrefix, MacAddress), DiscoveryRecord(MacAddress, Settings.Version));
  Send(StateTopic(MacAddress), StatePayload(On));
}
