/*
 * Passes socket changes to the broker and asks for a scan at intervals. A change in Sockets calls
 * Bridge.Publish, while a hub's request leaves the bridge through Switch, with the address as
 * text. The refresher thread runs Refresh, then sleeps on Woken until its interval is over or Stop
 * sets Ending.
 */
#include "app/mqtt_service.h"

#include <chrono>
#include <utility>


namespace {

TBridgeSettings Settings(const TMqttOptions& Options, std::optional<std::string> Password, const std::string& Version) {
  TBridgeSettings Result;
  Result.Broker = *Options.Broker;
  Result.Password = std::move(Password);
  Result.DiscoveryPrefix = Options.DiscoveryPrefix;
  Result.Version = Version;
  return Result;
}

}  // namespace

TMqttService::TMqttService(const TMqttOptions& Options, std::optional<std::string> Password, const std::string& Version,
                           TSwitchHandler Switch, TRefreshHandler Refresh, TLineHandler Print)
    : RefreshSeconds(Options.RefreshSeconds),
      Refresh(std::move(Refresh)),
      Bridge(
          Settings(Options, std::move(Password), Version),
          [Switch = std::move(Switch)](const TMacAddress& MacAddress, bool On) {
            if (Switch) Switch(MacAddressToText(MacAddress), On);
          },
          std::move(Print)),
      Sockets([this](const TSocketEntry& Socket, TSocketChange) { Bridge.Publish(Socket.MacAddress, Socket.On); }) {}

// Destroying a std::thread that is still joinable would terminate the program.
TMqttService::~TMqttService() { Stop(0); }

void TMqttService::Start() {
  Bridge.Start();
  RefreshThread = std::thread([this] { Refresher(); });
}

void TMqttService::Stop(uint32_t TimeoutMs) {
  {
    TMutexLock Guard(Lock);
    Ending = true;
  }
  Woken.notify_all();
  // Waits for a Refresh in progress to return, so the bridge stops only after the last scan
  // request.
  if (RefreshThread.joinable()) RefreshThread.join();
  Bridge.Stop(TimeoutMs);
}

void TMqttService::Refresher() {
  TMutexLock Guard(Lock);
  while (!Ending) {
    Guard.Unlock();
    if (Refresh) Refresh();
    Guard.Lock();
    // 0: the scan at the start only.
    if (RefreshSeconds == 0) {
      Lock.Wait(Woken, [this]() REQUIRES(Lock) { return Ending; });
    } else {
      // The pause starts when Refresh returns: with 30 seconds and a Refresh of 2, scans start 32
      // seconds apart.
      Lock.WaitFor(Woken, std::chrono::seconds(RefreshSeconds), [this]() REQUIRES(Lock) { return Ending; });
    }
  }
}
