// The HTTP mode's MQTT side (--mqtt): TVoloCtl's part that starts and stops
// the MQTT service and carries out what it asks for, a hub's switch and the
// refresh, on the HTTP server's command thread like the HTTP commands.
#include <algorithm>
#include <string>

#include "app/mqtt_service.h"
#include "app/volo_ctl.h"
#include "common/version.h"
#include "http/http_server.h"
#include "mqtt/broker_password.h"
#include "platform/console.h"
#include "protocol/session.h"

namespace {

// How long the refresh collects scan replies: as the list of sockets does.
constexpr uint32_t kRefreshWindowMs = 1500;
// How long a hub's command waits for the previous session to end.
constexpr uint32_t kPreviousEndMs = 5000;
// A session ends within this much after its time-out.
constexpr uint32_t kSessionEndMarginMs = 3000;
// How long the clean end waits for the broker to take "offline", at most.
constexpr uint32_t kOfflineWaitMs = 1000;

const char* const kRefreshCommand = "refresh";

}  // namespace

std::optional<std::string> TVoloCtl::MqttPassword() const {
  if (!MqttOptions.Broker) return std::nullopt;
  return BrokerPassword(MqttOptions.PasswordFile);
}

void TVoloCtl::StartMqtt(std::optional<std::string> Password) {
  if (!MqttOptions.Broker) return;
  Mqtt = std::make_unique<TMqttService>(
      MqttOptions, std::move(Password), GetFileVersion(),
      [this](const std::string& MacAddress, bool On) { PostHubCommand(MacAddress, On ? "on" : "off"); },
      [this] { PostHubCommand("", kRefreshCommand); }, [this](const std::string& Line) { Print(Line); });
  Mqtt->Start();
}

void TVoloCtl::StopMqtt(uint32_t TimeoutMs) {
  if (Mqtt) Mqtt->Stop(std::min(TimeoutMs, kOfflineWaitMs));
}

void TVoloCtl::HearForTable(TVolo* NewSession) {
  if (!Mqtt) return;
  TSocketTable& Table = Mqtt->Table();
  NewSession->SetOnHeard([&Table](const std::vector<uint8_t>& Data, const std::string& PeerIP) { Table.Heard(Data, PeerIP); });
}

void TVoloCtl::PostHubCommand(const std::string& MacAddress, const std::string& ACommand) {
  THTTPServer* Server = HTTPServer;
  if (Server == nullptr) return;
  if (!Server->Post([this, MacAddress, ACommand] { RunHubCommand(MacAddress, ACommand); }) && ACommand != kRefreshCommand) {
    Print("MQTT " + ACommand + " for " + MacAddress + " dropped: too many commands wait");
  }
}

void TVoloCtl::RunHubCommand(const std::string& MacAddress, const std::string& ACommand) {
  std::shared_ptr<TEventObject> Previous;
  {
    std::lock_guard<std::mutex> Guard(Lock);
    if (Stopping) return;
    if (Session != nullptr) Session->Stop();
    Previous = SessionDone;
  }
  // A second session beside the previous one would share its port.
  if (Previous && Previous->WaitFor(kPreviousEndMs) != TWaitResult::wrSignaled) return;
  {
    std::lock_guard<std::mutex> Guard(Lock);
    Command = ACommand;
  }
  const bool Refresh = ACommand == kRefreshCommand;
  std::shared_ptr<TEventObject> Done;
  try {
    const uint32_t WindowMs = std::min<uint32_t>(kRefreshWindowMs, static_cast<uint32_t>(std::max(Timeout, 0)) * 1000);
    TVolo* NewSession = Refresh ? new TVolo(Port, TScanMode::Collect(WindowMs), TurnRequest())
                                : new TVolo(MacAddress, Port, TurnRequest());
    Done = NewSession->Done();
    StartSession(NewSession, !Refresh, Refresh);
  } catch (const std::exception& Error) {
    Print(ErrorLine(Error));
    return;
  }
  // The command's turn lasts until its session ends: confirmed, collected,
  // or stopped at its time-out by the run loop.
  Done->WaitFor(static_cast<uint32_t>(std::max(Timeout, 0)) * 1000 + kSessionEndMarginMs);
}
