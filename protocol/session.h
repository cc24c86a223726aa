// TSocketSession: one exchange with the sockets, on a thread of its own.
//
// A scan session (no MAC address, or one whose first byte is 0) broadcasts the
// scan request at once and then every second, and reports every scan reply
// through OnScanned; its TScanMode may narrow that to the replies of one
// socket, or collect the replies instead (below). A switch session broadcasts
// the discover request for its MAC address at once and then every second until
// a socket answers; every discover reply that carries that MAC address sets
// Host, sends a subscribe request to it and fires OnDiscovered. A switch
// session ignores scan replies, and discover replies for other sockets.
//
// The state to reach: TurnOn or TurnOff, before Start or later, gives a switch
// session the state it must reach. From 1000 ms after the first discover reply
// (at once, when that has passed) the session sends the control request for
// that state to Host, repeats it 100 ms later and then every 500 ms until a control reply from
// Host confirms that state, a later TurnOn or TurnOff names another, or the
// session ends. Each control reply fires OnControlled, whatever its state; only
// the state asked for ends the repeats. After two control requests in a row
// that no control reply answered, the session sends a subscribe request
// instead of the next control request, since a socket takes control only from
// a subscriber and the first subscribe request may have been lost.
//
// Subscribe and control replies and state notifications count only when they
// come from Host. Every datagram counts only when it comes from the sockets'
// port, and only until Stop: a stopped session reports nothing more. The
// session has no time-out of its own: it runs until Stop, or until the time
// that EndAt gives it, where it ends as Stop ends it.
//
// A collecting scan session (TScanMode::Collect) is the exception: it
// broadcasts the scan request at once and again after a third of its window,
// and a third time after two thirds when the second broadcast still brought
// sockets that the first had not; it keeps every scan reply that comes within
// the window from Start (each socket once, TSocketList), and at the window's
// end, unless stopped before, reports the list through OnCollected and ends by
// itself. Replies that are too short to read are left out, as everywhere. Its
// receiver asks for a receive buffer of 4 MiB (kCollectBufferBytes; a shared
// receiver that serves collecting sessions should too), so that the bursts
// of replies of a LAN of hundreds of sockets are kept until read.
//
// The port: the session receives and sends through a TSocketReceiver, its
// own or one that the sessions of the process share; from before it attaches
// to the receiver until after it has detached, a session holds this
// process's turn at its UDP port (TPortTurn), so that it never overlaps a
// session of another process in the same network namespace, which would
// take its replies. Its scan requests are shared with the sessions of the
// same receiver that scan at the same time (TSocketReceiver::BroadcastScan).
//
// Lifetime: create with new, set the handlers, then Start, or RunHere to run
// it on the calling thread, which then returns once it has ended (its "own
// thread" below is then that one). The session deletes itself on its own
// thread when it ends; OnDestroy, fired first
// thing in its destruction, is the last moment a holder may reach it. Holders
// that call Stop, TurnOn, TurnOff or Finished from other threads serialise
// those calls with their OnDestroy handler (one lock), and wait for the end
// through Done(), never through the session itself. A session that was never
// started is deleted by its creator.
//
// Threads: handlers other than OnDestroy and OnCollected run on the receiving
// thread, one datagram at a time (the replies that a shared scan hands over
// on the session's own thread, also one at a time), and may call Stop,
// TurnOn and TurnOff; they must not wait, as the sessions of a shared
// receiver wait for them. OnCollected runs on the session's own thread,
// which also sends the requests, and so does OnDestroy as a started session
// ends; a session that never started is deleted by its creator, and its
// OnDestroy runs there. The subscribe request that a discover reply calls
// for goes from the receiving thread. Stop, TurnOn, TurnOff and Finished may
// be called from any thread. Mutex guards the members marked
// GUARDED_BY(Mutex); no handler is called with it held.
#ifndef VOLO_PROTOCOL_SESSION_H_
#define VOLO_PROTOCOL_SESSION_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/event.h"
#include "platform/mutex.h"
#include "platform/port_turn.h"
#include "platform/thread.h"
#include "protocol/mac_address.h"
#include "protocol/socket_list.h"

class TSocketReceiver;
class TSocketSession;

using TOnDiscoveredEvent = std::function<void(const std::string& IpAddress)>;
using TOnSubscribedEvent = std::function<void(const std::string& IpAddress)>;
using TOnControlledEvent = std::function<void(const std::string& IpAddress, int32_t State)>;
using TOnStateEvent = std::function<void(const std::string& IpAddress, int32_t State)>;
using TOnScannedEvent = std::function<void(const std::string& IpAddress, const std::string& MacAddress, int32_t State)>;
using TOnCollectedEvent = std::function<void(const std::vector<TScannedSocket>& Sockets)>;
using TOnHeardEvent = std::function<void(const std::vector<uint8_t>& Data, const std::string& PeerIP)>;
using TNotifyEvent = std::function<void(TSocketSession* Sender)>;

// What a scan session reports. A plain value.
struct TScanMode {
  enum TKind { kEvery, kOneSocket, kCollect };

  // Every scan reply, through OnScanned.
  static TScanMode Every() { return {}; }
  // Only the replies that carry MacAddress, through OnScanned.
  static TScanMode OneSocket(const TMacAddress& MacAddress) { return {kOneSocket, MacAddress, 0}; }
  // The sockets that answer within WindowMs of Start, once, through OnCollected.
  static TScanMode Collect(uint32_t WindowMs) { return {kCollect, {}, WindowMs}; }

  TKind Kind = kEvery;
  TMacAddress Socket{};   // kOneSocket
  uint32_t WindowMs = 0;  // kCollect
};

class TSocketSession : public TThread {
 public:
  using TClock = std::chrono::steady_clock;

  // A collecting scan's receive buffer: the replies of a few hundred sockets
  // come within moments of each broadcast.
  static constexpr int kCollectBufferBytes = 4 * 1024 * 1024;

  // A switch session for the socket that MacAddress names (pairs separated by
  // "-", ":", "," or blanks). Takes the turn at the port as Turn asks (it
  // waits while other processes hold the port or asked first), and binds the
  // receiver at once: Receiver, whose port must be Port, or one of its own.
  // Throws when Port is outside 1..65535, EPortBusy when the turn did not
  // come, when the port cannot be bound, or EConvertError when the text is
  // not a MAC address; nothing is left behind then.
  TSocketSession(const std::string& MacAddress, int32_t Port, const TTurnRequest& Turn = TTurnRequest(),
                 std::shared_ptr<TSocketReceiver> Receiver = nullptr);
  // A scan session that reports every reply.
  explicit TSocketSession(int32_t Port, const TTurnRequest& Turn = TTurnRequest(),
                          std::shared_ptr<TSocketReceiver> Receiver = nullptr);
  // A scan session that reports as Mode says.
  TSocketSession(int32_t Port, const TScanMode& Mode, const TTurnRequest& Turn = TTurnRequest(),
                 std::shared_ptr<TSocketReceiver> Receiver = nullptr);
  ~TSocketSession() override;

  // Handlers; set them before Start (a datagram may already arrive meanwhile:
  // it finds each handler either unset or complete).
  void SetOnDiscovered(TOnDiscoveredEvent Handler) EXCLUDES(Mutex);
  void SetOnSubscribed(TOnSubscribedEvent Handler) EXCLUDES(Mutex);
  void SetOnControlled(TOnControlledEvent Handler) EXCLUDES(Mutex);
  void SetOnState(TOnStateEvent Handler) EXCLUDES(Mutex);
  void SetOnScanned(TOnScannedEvent Handler) EXCLUDES(Mutex);
  // A collecting session's list; raised on the session's own thread.
  void SetOnCollected(TOnCollectedEvent Handler) EXCLUDES(Mutex);
  void SetOnDestroy(TNotifyEvent Handler) EXCLUDES(Mutex);
  // Every datagram from the sockets' port, whatever the session takes of it
  // and also after Stop, until the receiver closes: for a table of every
  // socket the process hears. Raised on the receiving thread, before the
  // other handlers.
  void SetOnHeard(TOnHeardEvent Handler) EXCLUDES(Mutex);

  // The state the session must reach (above); may be called before Start.
  void TurnOn() { Reach(1); }
  void TurnOff() { Reach(0); }
  // Ends the session; returns at once. Harmless when repeated.
  void Stop() EXCLUDES(Mutex);
  // Ends the session as Stop does once When has come; set it before Start
  // or RunHere. The requests due before When go out; the first one always
  // does.
  void EndAt(TClock::time_point When) { End.store(When); }

  // The socket's address, from the latest discover reply; empty before one.
  std::string GetHost() EXCLUDES(Mutex);
  // The error that ended the session's thread (a request that could not be
  // sent), or none. Read it once the thread has ended: in OnDestroy.
  std::exception_ptr GetError() const { return Error; }
  bool IsScanSession() const { return MacAddress[0] == 0; }
  // Signalled once the session's first request has gone out, or it has
  // ended without it. Outlives the session.
  std::shared_ptr<TEventObject> FirstSent() const { return FirstSentEvent; }

  // Handles one received datagram as the receiver does: reads it and raises
  // the matching handler on the calling thread, unless Stop has been called.
  // The receiver calls it for each datagram; tests call it to feed datagrams
  // without a network (handlers may then run on two threads at once). Throws
  // when the subscribe request that a discover reply calls for cannot be sent.
  void HandleDatagram(const std::vector<uint8_t>& Data, const std::string& PeerIP, uint16_t PeerPort) EXCLUDES(Mutex);

 protected:
  void Execute() override;

 private:
  // Every public constructor comes here; a scan session has an empty text.
  TSocketSession(const std::string& MacAddress, int32_t Port, const TScanMode& Mode, const TTurnRequest& Turn,
                 std::shared_ptr<TSocketReceiver> Receiver);

  void SendRequest() EXCLUDES(Mutex);
  // A collecting session's run: the broadcasts, the window, the report.
  void Collect() EXCLUDES(Mutex);
  std::size_t CollectedCount() EXCLUDES(Mutex);
  // Waits until Until; false when the session was stopped meanwhile, or has
  // come to its end.
  bool WaitUntil(std::chrono::steady_clock::time_point Until);
  // Stops the session once its end has come: true then.
  bool EndHasCome();
  void Scan();
  void Discover();
  void Subscribe() EXCLUDES(Mutex);
  void Reach(int32_t State) EXCLUDES(Mutex);
  // When the next control request is due; none while there is no state to
  // reach, it has been confirmed, or no socket has answered the discovery.
  std::optional<std::chrono::steady_clock::time_point> ControlDue() EXCLUDES(Mutex);
  // Sends the control request, or the subscribe request in its place after
  // unanswered ones.
  void SendControl() EXCLUDES(Mutex);
  void UDPRead(const std::vector<uint8_t>& Data, const std::string& PeerIP, uint16_t PeerPort) EXCLUDES(Mutex);
  // A copy of the handler Handler, taken under Mutex, so that it is called
  // complete and unlocked.
  template <typename THandler>
  THandler Snapshot(THandler TSocketSession::*Handler) EXCLUDES(Mutex);

  // Constant after construction.
  int32_t Port;
  TMacAddress MacAddress{};
  const TScanMode Mode;  // of a scan session; Every for a switch session

  std::atomic<bool> Running{false};
  // Set before Start, while the receiver may already hand the session
  // datagrams, which are read against it on the receiving thread.
  std::atomic<TClock::time_point> End{TClock::time_point::max()};
  std::exception_ptr Error;  // written by the session's thread before it ends

  TMutex Mutex;
  std::string Host GUARDED_BY(Mutex);
  // The control requests (above).
  std::optional<TClock::time_point> DiscoveredAt GUARDED_BY(Mutex);  // the first discover reply
  std::optional<int32_t> Goal GUARDED_BY(Mutex);                     // the state to reach
  bool GoalConfirmed GUARDED_BY(Mutex) = false;
  std::optional<TClock::time_point> LastControl GUARDED_BY(Mutex);   // since Goal was set
  int32_t ControlsSent GUARDED_BY(Mutex) = 0;                        // requests, since Goal was set
  int32_t Unanswered GUARDED_BY(Mutex) = 0;                          // control requests in a row
  TOnDiscoveredEvent OnDiscovered GUARDED_BY(Mutex);
  TOnSubscribedEvent OnSubscribed GUARDED_BY(Mutex);
  TOnControlledEvent OnControlled GUARDED_BY(Mutex);
  TOnStateEvent OnState GUARDED_BY(Mutex);
  TOnScannedEvent OnScanned GUARDED_BY(Mutex);
  TOnCollectedEvent OnCollected GUARDED_BY(Mutex);
  TOnHeardEvent OnHeard GUARDED_BY(Mutex);
  TSocketList Collected GUARDED_BY(Mutex);
  TNotifyEvent OnDestroy GUARDED_BY(Mutex);

  const std::shared_ptr<TEventObject> FirstSentEvent = std::make_shared<TEventObject>(TEventReset::kManual);

  // The share of the turn is held from before the session attaches to the
  // receiver until after it has detached.
  std::shared_ptr<TSocketReceiver> Receiver;
  std::unique_ptr<TPortTurn> Turn;
  std::unique_ptr<TEventObject> WakeEvent;
  // The sink's id at the receiver; 0 while not attached. The receiver calls
  // the sink, which uses everything above, until Detach.
  uint64_t Attachment = 0;
};

#endif  // VOLO_PROTOCOL_SESSION_H_
