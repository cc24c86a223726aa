// TSocketCommand and TCommandReply: what the HTTP control server hands the
// application for one command request: what to do, and what answers it.
//
// A command is a plain value. A reply belongs to its request: the first of
// Answer and Fail is what the client gets, later ones change nothing, and
// neither sends anything once the client has gone (Withdrawn). The server
// answers "{"result": false}" for a command that the application returns
// from without an answer.
//
// A command is over for the server once it has been answered, its client has
// gone or the server is stopping: WaitOver waits for that, and the handler
// that SetOnOver gives runs then, so that a command can stop its work without
// a thread that waits.
//
// Thread-safety: every method of a reply may be called from any thread, at
// any time while the caller holds it.
#ifndef VOLO_HTTP_SOCKET_COMMAND_H_
#define VOLO_HTTP_SOCKET_COMMAND_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/event.h"
#include "platform/mutex.h"

struct TSocketCommand {
  enum TKind {
    kScan,     // the first socket that answers a scan
    kSockets,  // every socket that answers within the list's window
    kState,    // the state of the socket MacAddress, read by a scan
    kOn,       // switch the socket MacAddress on
    kOff,      // ... off
  };

  TKind Kind = kScan;
  // The MAC text as the request gave it; empty for kScan and kSockets.
  std::string MacAddress;

  // Reads do not switch anything: the scan, the list and one state.
  bool IsRead() const { return Kind != kOn && Kind != kOff; }
  bool operator==(const TSocketCommand&) const = default;
};

class TCommandReply {
 public:
  using TClock = std::chrono::steady_clock;

  virtual ~TCommandReply() = default;

  // 200 with Text; the list and one state as "application/json".
  virtual void Answer(const std::string& Text) = 0;
  // 500 with Text as "text/plain; charset=utf-8".
  virtual void Fail(const std::string& Text) = 0;

  // When the request came.
  virtual TClock::time_point Arrived() const = 0;
  // The client has gone: nothing more is to be done for it.
  virtual bool Withdrawn() const = 0;
  // Waits up to Milliseconds until the command is over for the server. True
  // when it is.
  bool WaitOver(uint32_t Milliseconds) { return OverEvent.WaitFor(Milliseconds) == TWaitResult::kSignaled; }

  // Handler runs once, as the command becomes over for the server, on the
  // thread that makes it so; at once, on the calling thread, when it already
  // is. It must not wait; a later handler replaces an earlier one.
  void SetOnOver(std::function<void()> Handler) EXCLUDES(OverMutex);

 protected:
  // The command is over: ends WaitOver and runs the handler. An
  // implementation calls it, unlocked, as its command is answered, its client
  // goes or its server stops. Harmless when repeated.
  void Over() EXCLUDES(OverMutex);

 private:
  TEventObject OverEvent{TEventReset::kManual};
  TMutex OverMutex;
  bool IsOver GUARDED_BY(OverMutex) = false;
  std::function<void()> OnOver GUARDED_BY(OverMutex);
};

#endif  // VOLO_HTTP_SOCKET_COMMAND_H_
