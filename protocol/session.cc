#include "protocol/session.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>

#include "common/port.h"
#include "protocol/socket_receiver.h"
#include "protocol/packet.h"

namespace {

// Scan and discover requests are repeated every second.
constexpr auto kRepeat = std::chrono::milliseconds(1000);
// A socket takes control requests only a while after its discover reply: the
// first goes that much later. Its first repeat follows kFirstControlRepeat
// after it, well past a radio's round trip, so that one lost datagram costs
// little; the later repeats go every kControlRepeat.
constexpr auto kControlPause = std::chrono::milliseconds(1000);
constexpr auto kFirstControlRepeat = std::chrono::milliseconds(100);
constexpr auto kControlRepeat = std::chrono::milliseconds(500);
// Control requests that go unanswered in a row before the session subscribes
// again: the socket takes control only from a subscriber, and a subscribe
// request may have been lost.
constexpr int32_t kUnansweredBeforeSubscribe = 2;

}  // namespace

template <typename THandler>
THandler TSocketSession::Snapshot(THandler TSocketSession::*Handler) {
  TMutexLock Lock(Mutex);
  return this->*Handler;
}

TSocketSession::TSocketSession(int32_t Port, const TTurnRequest& TurnRequest, std::shared_ptr<TSocketReceiver> Receiver)
    : TSocketSession(std::string(), Port, TScanMode::Every(), TurnRequest, std::move(Receiver)) {}

TSocketSession::TSocketSession(int32_t Port, const TScanMode& Mode, const TTurnRequest& TurnRequest,
                               std::shared_ptr<TSocketReceiver> Receiver)
    : TSocketSession(std::string(), Port, Mode, TurnRequest, std::move(Receiver)) {}

TSocketSession::TSocketSession(const std::string& MacAddressText, int32_t Port, const TTurnRequest& TurnRequest,
                               std::shared_ptr<TSocketReceiver> Receiver)
    : TSocketSession(MacAddressText, Port, TScanMode::Every(), TurnRequest, std::move(Receiver)) {}

TSocketSession::TSocketSession(const std::string& MacAddressText, int32_t Port, const TScanMode& Mode,
                               const TTurnRequest& TurnRequest, std::shared_ptr<TSocketReceiver> SharedReceiver)
    : Port(CheckedPort(Port)), Mode(Mode), Receiver(std::move(SharedReceiver)) {
  SetFreeOnTerminate(true);
  // The sessions of a shared receiver belong to a mode that runs one after
  // another: each runs on a thread that an ended one left, where there is one.
  SetKeepThread(Receiver != nullptr);
  // A session of its own receives with a buffer for a collecting scan's
  // bursts when it is one.
  if (!Receiver) {
    Receiver = std::make_shared<TSocketReceiver>(static_cast<uint16_t>(Port),
                                                 Mode.Kind == TScanMode::kCollect ? kCollectBufferBytes : 0);
  }
  if (Receiver->Port() != Port) throw std::logic_error("TSocketSession: a receiver of another port");
  // Before the receiver hands datagrams over: a discover reply wakes the
  // session's thread.
  WakeEvent = std::make_unique<TEventObject>();
  // The text is read before the receiver hands datagrams over, which may read
  // MacAddress at once; a failure to bind still comes first.
  std::exception_ptr ConvertError;
  try {
    MacAddress = MacAddressFromText(MacAddressText);
  } catch (...) {
    ConvertError = std::current_exception();
  }
  Turn = std::make_unique<TPortTurn>(static_cast<uint16_t>(Port), TurnRequest);
  Attachment = Receiver->Attach([this](const std::vector<uint8_t>& Data, const std::string& PeerIP, uint16_t PeerPort) {
    UDPRead(Data, PeerIP, PeerPort);
  });
  if (ConvertError) {
    Receiver->Detach(Attachment);
    std::rethrow_exception(ConvertError);
  }
  Running.store(true);
}

TSocketSession::~TSocketSession() {
  TNotifyEvent Handler = Snapshot(&TSocketSession::OnDestroy);
  if (Handler) Handler(this);
  // No handler runs any more once detached; then the share of the turn goes
  // (the last one frees the port: another process may take its turn).
  if (Attachment != 0) Receiver->Detach(Attachment);
  Turn.reset();
  WakeEvent.reset();
  FirstSentEvent->SetEvent();  // also for a session never started
}

void TSocketSession::SetOnDiscovered(TOnDiscoveredEvent Handler) {
  TMutexLock Lock(Mutex);
  OnDiscovered = std::move(Handler);
}

void TSocketSession::SetOnSubscribed(TOnSubscribedEvent Handler) {
  TMutexLock Lock(Mutex);
  OnSubscribed = std::move(Handler);
}

void TSocketSession::SetOnControlled(TOnControlledEvent Handler) {
  TMutexLock Lock(Mutex);
  OnControlled = std::move(Handler);
}

void TSocketSession::SetOnState(TOnStateEvent Handler) {
  TMutexLock Lock(Mutex);
  OnState = std::move(Handler);
}

void TSocketSession::SetOnScanned(TOnScannedEvent Handler) {
  TMutexLock Lock(Mutex);
  OnScanned = std::move(Handler);
}

void TSocketSession::SetOnCollected(TOnCollectedEvent Handler) {
  TMutexLock Lock(Mutex);
  OnCollected = std::move(Handler);
}

void TSocketSession::SetOnHeard(TOnHeardEvent Handler) {
  TMutexLock Lock(Mutex);
  OnHeard = std::move(Handler);
}

void TSocketSession::SetOnDestroy(TNotifyEvent Handler) {
  TMutexLock Lock(Mutex);
  OnDestroy = std::move(Handler);
}

std::string TSocketSession::GetHost() {
  TMutexLock Lock(Mutex);
  return Host;
}

void TSocketSession::Stop() {
  // Under Mutex: once Running is clear the thread may end at its next wake,
  // and its release takes Mutex first, so WakeEvent outlives this call.
  TMutexLock Lock(Mutex);
  if (!Running.exchange(false)) return;
  WakeEvent->SetEvent();
}

void TSocketSession::Reach(int32_t State) {
  TMutexLock Lock(Mutex);
  Goal = State;
  GoalConfirmed = false;
  LastControl.reset();  // a new goal goes out as soon as the pause allows
  ControlsSent = 0;
  Unanswered = 0;
  WakeEvent->SetEvent();
}

void TSocketSession::Execute() {
  try {
    if (Mode.Kind == TScanMode::kCollect) return Collect();
    // The first request goes out even when Stop came before the start.
    TClock::time_point NextRequest = TClock::now();
    do {
      const TClock::time_point Now = TClock::now();
      if (Now >= NextRequest) {
        SendRequest();
        FirstSentEvent->SetEvent();
        NextRequest = Now + kRepeat;
      }
      const std::optional<TClock::time_point> Control = ControlDue();
      if (Control && Now >= *Control) {
        SendControl();
        continue;  // the next control's time has changed
      }
      const TClock::time_point Wake = std::min(Control ? std::min(*Control, NextRequest) : NextRequest, End.load());
      // Stop, a discovery or a new goal wake it early.
      if (Wake > TClock::now()) WakeEvent->WaitUntil(Wake);
    } while (!Terminated() && Running.load() && !EndHasCome());
  } catch (...) {
    // Ends the session as Stop does; the holder learns why in OnDestroy.
    Error = std::current_exception();
    Running.store(false);
  }
  FirstSentEvent->SetEvent();  // also when it never went
}

void TSocketSession::Collect() {
  const auto Start = std::chrono::steady_clock::now();
  const std::chrono::milliseconds Window(Mode.WindowMs);
  // A broadcast at once and one after a third of the window, so that one lost
  // datagram hides no socket; when the second still brought sockets that the
  // first had not, a third after two thirds. Each leaves time for the
  // replies to it.
  Scan();
  FirstSentEvent->SetEvent();
  if (!WaitUntil(Start + Window / 3)) return;
  const std::size_t AfterFirst = CollectedCount();
  Scan();
  if (!WaitUntil(Start + Window * 2 / 3)) return;
  if (CollectedCount() > AfterFirst) Scan();
  if (!WaitUntil(Start + Window)) return;
  std::vector<TScannedSocket> Sockets;
  {
    // Ends the session as Stop does: nothing is reported after the list.
    TMutexLock Lock(Mutex);
    if (!Running.exchange(false)) return;
    Sockets = Collected.Sorted();
  }
  if (TOnCollectedEvent Handler = Snapshot(&TSocketSession::OnCollected)) Handler(Sockets);
}

std::size_t TSocketSession::CollectedCount() {
  TMutexLock Lock(Mutex);
  return Collected.Size();
}

bool TSocketSession::WaitUntil(std::chrono::steady_clock::time_point Until) {
  for (;;) {
    if (Terminated() || !Running.load() || EndHasCome()) return false;
    if (std::chrono::steady_clock::now() >= Until) return true;
    WakeEvent->WaitUntil(std::min(Until, End.load()));  // Stop wakes it early
  }
}

bool TSocketSession::EndHasCome() {
  if (TClock::now() < End.load()) return false;
  Stop();
  return true;
}

void TSocketSession::SendRequest() {
  if (IsScanSession()) {
    Scan();
  } else if (GetHost().empty()) {
    Discover();
  }
}

void TSocketSession::Scan() {
  Receiver->BroadcastScan(Attachment);
}

void TSocketSession::Discover() {
  Receiver->Broadcast(DiscoverRequest(MacAddress));
}

void TSocketSession::Subscribe() {
  Receiver->Send(GetHost(), SubscribeRequest(MacAddress));
}

std::optional<TSocketSession::TClock::time_point> TSocketSession::ControlDue() {
  TMutexLock Lock(Mutex);
  // Nothing to reach, reached, or no socket has answered the discovery yet.
  if (!Goal || GoalConfirmed || !DiscoveredAt) return std::nullopt;
  const TClock::time_point First = *DiscoveredAt + kControlPause;
  if (!LastControl) return First;
  return std::max(First, *LastControl + (ControlsSent == 1 ? kFirstControlRepeat : kControlRepeat));
}

void TSocketSession::SendControl() {
  std::string Target;
  int32_t State;
  bool SubscribeInstead;
  {
    TMutexLock Lock(Mutex);
    Target = Host;
    State = *Goal;
    LastControl = TClock::now();
    ++ControlsSent;
    // This turn goes to a new subscription, so that the next control request
    // finds the socket subscribed.
    SubscribeInstead = Unanswered >= kUnansweredBeforeSubscribe;
    Unanswered = SubscribeInstead ? 0 : Unanswered + 1;
  }
  if (SubscribeInstead) return Subscribe();
  Receiver->Send(Target, ControlRequest(MacAddress, State));
}

void TSocketSession::UDPRead(const std::vector<uint8_t>& Data, const std::string& PeerIP, uint16_t PeerPort) {
  HandleDatagram(Data, PeerIP, PeerPort);
}

void TSocketSession::HandleDatagram(const std::vector<uint8_t>& Data, const std::string& PeerIP, uint16_t PeerPort) {
  if (PeerPort != Port) return;
  if (TOnHeardEvent Handler = Snapshot(&TSocketSession::OnHeard)) Handler(Data, PeerIP);
  // Stopped: what is still read before the receiver closes is not reported,
  // so that nothing follows the result that stopped the session. The same
  // after its end, which its own thread may not have woken to yet.
  if (!Running.load() || EndHasCome()) return;
  const std::optional<TReceivedPacket> Packet = ReadReceivedPacket(Data.data(), Data.size());
  if (!Packet) return;
  switch (Packet->Opcode) {
    case kDiscoverOpcode: {
      // Any device may answer a discovery: only the socket asked for counts,
      // and each of its replies is followed, should its address change.
      if (Packet->MacAddress != MacAddress) break;
      {
        TMutexLock Lock(Mutex);
        Host = PeerIP;
        // The pause before the first control request runs from the first
        // reply; a later one only changes where the requests go.
        if (!DiscoveredAt) DiscoveredAt = TClock::now();
        WakeEvent->SetEvent();
      }
      Subscribe();
      if (TOnDiscoveredEvent Handler = Snapshot(&TSocketSession::OnDiscovered)) Handler(GetHost());
      break;
    }
    // Only the socket that answered the discovery, and that the requests went
    // to, may confirm them: another host could otherwise report a switch that
    // never happened.
    case kSubscribeOpcode:
      if (PeerIP != GetHost()) break;
      if (TOnSubscribedEvent Handler = Snapshot(&TSocketSession::OnSubscribed)) Handler(GetHost());
      break;
    case kControlOpcode:
      if (PeerIP != GetHost()) break;
      {
        // Any reply shows the subscription holds; only the state asked for
        // ends the repeats: a late reply to an earlier goal does not.
        TMutexLock Lock(Mutex);
        Unanswered = 0;
        if (Goal && (*Goal != 0) == (Packet->State != 0)) GoalConfirmed = true;
      }
      if (TOnControlledEvent Handler = Snapshot(&TSocketSession::OnControlled)) Handler(GetHost(), Packet->State);
      break;
    case kStateOpcode:
      if (PeerIP != GetHost()) break;
      if (TOnStateEvent Handler = Snapshot(&TSocketSession::OnState)) Handler(GetHost(), Packet->State);
      break;
    case kScanOpcode: {
      // A late answer to a scan, perhaps another controller's, is no answer
      // to a switch.
      if (!IsScanSession()) break;
      if (Mode.Kind == TScanMode::kOneSocket && Packet->MacAddress != Mode.Socket) break;
      if (Mode.Kind == TScanMode::kCollect) {
        TMutexLock Lock(Mutex);
        Collected.Add(PeerIP, Packet->MacAddress, Packet->State);
        break;
      }
      if (TOnScannedEvent Handler = Snapshot(&TSocketSession::OnScanned)) {
        Handler(PeerIP, MacAddressToText(Packet->MacAddress), Packet->State);
      }
      break;
    }
    default:
      break;
  }
}
