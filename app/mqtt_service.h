// TMqttService: the HTTP mode's MQTT side. It owns the table of sockets
// (protocol/socket_table.h), which the HTTP mode's sessions feed, and the
// bridge to the broker (mqtt/mqtt_bridge.h), which learns every socket the
// table first sees and every change of state; and it asks for a scan that
// collects every socket at the start and then every RefreshSeconds.
//
// It knows nothing of HTTP: the application gives it two seams, Switch,
// through which a hub's command takes the path of an HTTP /on or /off, and
// Refresh, which queues the collecting scan, taking its turn at the port
// like any command.
//
// Lifetime: create, Start, Stop, destroy; the handlers given to the
// constructor must outlive it.
//
// Threads: Start and Stop belong to the creator. Table may be used from any
// thread. Switch and Print run on the bridge's loop thread, Refresh on the
// refresher, a thread of the service's own; none of them may call Stop. One
// lock (Lock) guards Ending, the refresher's wake-up; the refresher never
// holds it while Refresh runs.
#ifndef VOLO_APP_MQTT_SERVICE_H_
#define VOLO_APP_MQTT_SERVICE_H_

#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/mqtt_options.h"
#include "mqtt/mqtt_bridge.h"
#include "platform/mutex.h"
#include "protocol/socket_table.h"

class TMqttService {
 public:
  // A hub asks for the socket MacAddress (the written form) to be switched.
  using TSwitchHandler = std::function<void(const std::string& MacAddress, bool On)>;
  using TRefreshHandler = std::function<void()>;

  // Options.Broker must be set. Password is the broker's (BrokerPassword);
  // Version the program's.
  TMqttService(const TMqttOptions& Options, std::optional<std::string> Password, const std::string& Version,
               TSwitchHandler Switch, TRefreshHandler Refresh, TLineHandler Print);
  TMqttService(const TMqttService&) = delete;
  TMqttService& operator=(const TMqttService&) = delete;
  ~TMqttService();

  // Starts the bridge and the refresher, which asks for the first scan at
  // once. Throws EMqttBridgeError when the bridge cannot start.
  void Start();
  // Ends the refresher and then the bridge, which says "offline" within
  // TimeoutMs. Harmless when repeated.
  void Stop(uint32_t TimeoutMs) EXCLUDES(Lock);

  TSocketTable& Table() { return Sockets; }

 private:
  void Refresher() EXCLUDES(Lock);

  // Constant after construction.
  const int32_t RefreshSeconds;
  const TRefreshHandler Refresh;
  TMqttBridge Bridge;
  TSocketTable Sockets;  // its listener publishes through Bridge

  TMutex Lock;
  std::condition_variable Woken;
  bool Ending GUARDED_BY(Lock) = false;
  std::thread RefreshThread;
};

#endif  // VOLO_APP_MQTT_SERVICE_H_
