// The HTTP mode's MQTT side (--mqtt): TVoloCtl's part that starts and stops
// the MQTT service and carries out what it asks for: a hub's switch, queued
// in its socket's line like an HTTP /on or /off, and the refresh, a
// collecting scan that takes its turn at the sockets' port like any session.
#include <algorithm>
#include <memory>
#include <string>

#include "app/hub_command_reply.h"
#include "app/mqtt_service.h"
#include "app/volo_ctl.h"
#include "common/version.h"
#include "http/command_server.h"
#include "mqtt/broker_password.h"
#include "platform/console.h"
#include "protocol/session.h"

namespace {

// How long the refresh collects scan replies: as the list of sockets does.
constexpr uint32_t kRefreshWindowMs = 1500;
// How long the refresh waits for its session to end, past its window.
constexpr uint32_t kRefreshEndMarginMs = 3000;
// How long the clean end waits for the broker to take "offline", at most.
constexpr uint32_t kOfflineWaitMs = 1000;

}  // namespace

std::optional<std::string> TVoloCtl::MqttPassword() const {
  if (!MqttOptions.Broker) return std::nullopt;
  return BrokerPassword(MqttOptions.PasswordFile);
}

void TVoloCtl::MakeMqtt(std::optional<std::string> Password) {
  if (!MqttOptions.Broker) return;
  HubCommandEnd = std::make_shared<THubCommandEnd>();
  Mqtt = std::make_unique<TMqttService>(
      MqttOptions, std::move(Password), GetFileVersion(),
      [this](const std::string& MacAddress, bool On) { SubmitHubSwitch(MacAddress, On); }, [this] { RunRefresh(); },
      [this](const std::string& Line) { Print(Line); });
}

void TVoloCtl::StartMqtt() {
  if (Mqtt) Mqtt->Start();
}

void TVoloCtl::StopMqtt(uint32_t TimeoutMs) {
  if (!Mqtt) return;
  // A hub's switch in progress stops waiting; the refresh stops its scan.
  HubCommandEnd->Signal();
  {
    TMutexLock Guard(Lock);
    if (RefreshSession != nullptr) RefreshSession->Stop();
  }
  Mqtt->Stop(std::min(TimeoutMs, kOfflineWaitMs));
}

void TVoloCtl::HearForTable(TSocketSession* NewSession) {
  if (!Mqtt) return;
  TSocketTable& Table = Mqtt->Table();
  NewSession->SetOnHeard([&Table](const std::vector<uint8_t>& Data, const std::string& PeerIP) { Table.Heard(Data, PeerIP); });
}

void TVoloCtl::SubmitHubSwitch(const std::string& MacAddress, bool On) {
  const std::string What = std::string(On ? "on" : "off") + " for " + MacAddress;
  auto Reply = std::make_shared<THubCommandReply>(HubCommandEnd, What, [this](const std::string& Line) { Print(Line); });
  const TSocketCommand Command{On ? TSocketCommand::kOn : TSocketCommand::kOff, MacAddress};
  if (CommandServer == nullptr || !CommandServer->Submit(Command, Reply)) Print("MQTT " + What + " dropped: too many commands wait");
}

void TVoloCtl::RunRefresh() {
  const uint32_t WindowMs = std::min<uint32_t>(kRefreshWindowMs, static_cast<uint32_t>(std::max(Timeout, 0)) * 1000);
  TSocketSession* NewSession;
  try {
    NewSession = new TSocketSession(Port, TScanMode::Collect(WindowMs), TurnRequest(), SharedReceiver());
  } catch (const std::exception& Error) {
    Print(ErrorLine(Error));  // the port held elsewhere, say: the next refresh tries again
    return;
  }
  // Its replies feed the table as they come; the list itself tells nothing more.
  HearForTable(NewSession);
  NewSession->SetOnDestroy([this](TSocketSession* Sender) {
    TMutexLock Guard(Lock);
    if (RefreshSession == Sender) RefreshSession = nullptr;
  });
  const std::shared_ptr<TEventObject> Done = NewSession->Done();
  bool Refused;
  {
    TMutexLock Guard(Lock);
    Refused = Stopping;
    if (!Refused) RefreshSession = NewSession;
  }
  if (Refused) {
    delete NewSession;  // never started: ours to release (its OnDestroy takes Lock)
    return;
  }
  try {
    NewSession->Start();
  } catch (const std::exception& Error) {
    delete NewSession;  // never started: ours to release; OnDestroy empties RefreshSession
    Print(ErrorLine(Error));
    return;
  }
  Done->WaitFor(WindowMs + kRefreshEndMarginMs);
}
