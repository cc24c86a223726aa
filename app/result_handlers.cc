// The handlers through which sessions report to TVoloCtl, and the commands of
// the HTTP service, each in a session of its own.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "app/volo_ctl.h"
#include "common/port.h"
#include "http/json_answer.h"
#include "http/socket_command.h"
#include "platform/console.h"
#include "platform/mutex.h"
#include "protocol/port_keeper.h"
#include "protocol/session.h"
#include "protocol/socket_receiver.h"

namespace {

// Bounds the wait for the progress lines, should writing them have failed.
constexpr uint32_t kProgressWaitMs = 1000;
// The list of sockets comes at the end of its collection window, which is cut
// to the time-out at most: its session's end is that much later, so that the
// window's end never loses the race against the session's.
constexpr int64_t kCollectGraceMs = 1000;

// How long the HTTP mode's list of sockets collects scan replies, at most:
// two broadcasts and the replies of a slow socket to both.
constexpr int64_t kCollectWindowMs = 1500;

// How long the turn at the port and the bound receiver are kept after a
// command: a hub's round of requests, or a script's commands one after
// another, come within it. Another controller waits only a moment for it.
constexpr std::chrono::milliseconds kPortKeepFor{1000};

// The console line of a socket that a scan found.
std::string ScannedLine(const std::string& IpAddress, const std::string& MacAddress, int32_t State) {
  return "Scanned WiFi Socket: " + IpAddress + ", " + MacAddress + ", " + StateWord(State);
}

}  // namespace

void TVoloCtl::Print(const std::string& Line) {
  TMutexLock Guard(PrintLock);
  if (!ConsoleWriter) {
    try {
      if (WriteOutIfReady(Line + "\n")) return;
    } catch (const EInOutError&) {
      return;  // dropped, as the writer drops a line whose write fails
    }
    // The writer's thread is one more: signals are watched before it starts
    // (a no-op once a mode has started its threads).
    if (BeforeThreads) BeforeThreads();
    ConsoleWriter = std::make_unique<TConsoleWriter>(kConsoleQueueLines);
  }
  ConsoleWriter->Post(Line);
}

void TVoloCtl::WriteResult(const std::string& Line) {
  ProgressShown.WaitFor(kProgressWaitMs);
  Print(Line);
}

void TVoloCtl::OnDiscovered(const std::string& IpAddress) {
  if (Verbose) WriteResult("Found WiFi Socket: " + IpAddress);
  Discovered = true;
}

void TVoloCtl::OnControlled(const std::string& /*IpAddress*/, int32_t State) {
  std::string Current;
  {
    TMutexLock Guard(Lock);
    Current = Action;
  }
  // Only the state asked for confirms: a late reply to an earlier request
  // (another run's "on" while this one asks "off") is no answer, and the
  // session goes on repeating the request.
  if ((State != 0) != (Current == "on")) return;
  // The result first: a line that cannot be written must not lose it.
  const bool First = !Controlled.exchange(true);
  StopSession();
  Pause.SetEvent();
  if (First && Verbose) WriteResult(std::string("Turned ") + (Current == "on" ? "On" : "Off"));
}

void TVoloCtl::OnScanned(const std::string& IpAddress, const std::string& MacAddress, int32_t State) {
  // The result first: a line that cannot be written must not lose it.
  const bool First = !Scanned.exchange(true);
  StopSession();
  Pause.SetEvent();
  // The HTTP mode's start-up scan only teaches the pages the MAC text.
  if (ListenPort != 0) return SetPageMac(MacAddress);
  if (First) WriteResult(ScannedLine(IpAddress, MacAddress, State));
}

void TVoloCtl::OnDestroy(TSocketSession* Sender) {
  // A session that could not send its requests ends as that error, not as
  // "not found!" or "{"result": false}" after the time-out.
  const std::exception_ptr Error = Sender->GetError();
  {
    TMutexLock Guard(Lock);
    if (Session == Sender) Session = nullptr;
    if (Error && ListenPort == 0) SessionError = Error;
  }
  if (!Error) return;
  if (ListenPort == 0) return Pause.SetEvent();  // the run loop reports it
  try {
    std::rethrow_exception(Error);
  } catch (const std::exception& Failure) {
    // The start-up scan has no request to answer: its line goes to the console.
    Print(ErrorLine(Failure));
  } catch (...) {
  }
}

void TVoloCtl::SetPageMac(const std::string& MacAddress) {
  TMutexLock Guard(Lock);
  PageMac = MacAddress;
}

std::string TVoloCtl::GetPageMac() {
  TMutexLock Guard(Lock);
  return PageMac;
}

std::shared_ptr<TSocketReceiver> TVoloCtl::SharedReceiver() {
  TMutexLock Guard(Lock);
  // A port outside 1..65535 is refused as a session refuses it. Any command
  // may be a list of every socket: its bursts of replies need the buffer.
  if (!Receiver) {
    Receiver = std::make_shared<TSocketReceiver>(static_cast<uint16_t>(CheckedPort(Port)), TSocketSession::kCollectBufferBytes);
    Keeper = std::make_unique<TPortKeeper>(Receiver, kPortKeepFor);
  }
  return Receiver;
}

void TVoloCtl::KeepPort() {
  TPortKeeper* PortKeeper;
  {
    TMutexLock Guard(Lock);
    PortKeeper = Keeper.get();  // never released before the application
  }
  // Shutdown stops the keeper, which then keeps nothing more.
  if (PortKeeper != nullptr) PortKeeper->Keep();
}

namespace {

// One command of the HTTP mode while it runs: its session, which the
// session's OnDestroy empties.
struct TCommandRun {
  TMutex Mutex;
  TSocketSession* Session GUARDED_BY(Mutex) = nullptr;

  void Stop() EXCLUDES(Mutex) {
    TMutexLock Guard(Mutex);
    if (Session != nullptr) Session->Stop();
  }
};

}  // namespace

void TVoloCtl::OnCommand(const TSocketCommand& Command, const std::shared_ptr<TCommandReply>& Reply) {
  {
    TMutexLock Guard(Lock);
    if (Stopping) return;
  }
  // Waits for the port while runs of other processes that asked before this
  // request came use it, and stops waiting when its client goes; an
  // EPortBusy then becomes the request's server error.
  TTurnRequest Turn = TurnRequest();
  Turn.Asked = Reply->Arrived();
  Turn.Cancelled = [Reply] { return Reply->Withdrawn(); };
  int64_t WaitMs = int64_t{std::max(Timeout, 0)} * 1000;
  TSocketSession* NewSession;
  switch (Command.Kind) {
    case TSocketCommand::kScan:
      NewSession = new TSocketSession(Port, Turn, SharedReceiver());
      break;
    case TSocketCommand::kSockets: {
      // The window, cut short by the time-out: the answer comes within it.
      const int64_t WindowMs = std::min(kCollectWindowMs, WaitMs);
      NewSession = new TSocketSession(Port, TScanMode::Collect(static_cast<uint32_t>(WindowMs)), Turn, SharedReceiver());
      WaitMs += kCollectGraceMs;
      break;
    }
    case TSocketCommand::kState:
      NewSession = new TSocketSession(Port, TScanMode::OneSocket(MacAddressFromText(Command.MacAddress)), Turn, SharedReceiver());
      break;
    default:
      NewSession = new TSocketSession(Command.MacAddress, Port, Turn, SharedReceiver());
      break;
  }
  const auto Run = std::make_shared<TCommandRun>();
  const bool On = Command.Kind == TSocketCommand::kOn;
  // A scan reply answers only a scan (also one made from a MAC text whose
  // first item is 00), never a switch.
  if (NewSession->IsScanSession()) {
    const bool State = Command.Kind == TSocketCommand::kState;
    NewSession->SetOnScanned([this, Run, Reply, State](const std::string& IpAddress, const std::string& MacAddress,
                                                      int32_t Value) {
      Run->Stop();
      SetPageMac(MacAddress);
      // The result first: a line that cannot be written must not lose it.
      Reply->Answer(SocketAnswer(IpAddress, MacAddress, Value));
      // The state of one socket tells its socket; a scan tells nothing.
      if (State && Verbose) Print(ScannedLine(IpAddress, MacAddress, Value));
    });
    NewSession->SetOnCollected([this, Reply](const std::vector<TScannedSocket>& Sockets) {
      // The pages show the first socket of the list, as they show a scan's.
      if (!Sockets.empty()) SetPageMac(Sockets.front().MacAddress);
      Reply->Answer(ListAnswer(Sockets));
      if (!Verbose) return;
      for (const TScannedSocket& Socket : Sockets) Print(ScannedLine(Socket.IpAddress, Socket.MacAddress, Socket.State));
    });
  } else {
    NewSession->SetOnDiscovered([this](const std::string& IpAddress) {
      if (Verbose) WriteResult("Found WiFi Socket: " + IpAddress);
    });
    NewSession->SetOnControlled([this, Run, Reply, On](const std::string&, int32_t State) {
      // Only the state asked for confirms, as in a run.
      if ((State != 0) != On) return;
      Run->Stop();
      const bool First = !Controlled.exchange(true);
      Reply->Answer(ResultAnswer(true));
      // As in a run, only the process's first confirmation is told.
      if (First && Verbose) WriteResult(std::string("Turned ") + (On ? "On" : "Off"));
    });
  }
  NewSession->SetOnDestroy([this, Run, Reply](TSocketSession* Sender) {
    // The next command finds the turn and the bound port, which the session
    // still holds here.
    KeepPort();
    {
      TMutexLock Guard(Run->Mutex);
      Run->Session = nullptr;
    }
    // A session that could not send its requests answers that error.
    if (const std::exception_ptr Error = Sender->GetError()) {
      try {
        std::rethrow_exception(Error);
      } catch (const std::exception& Failure) {
        Reply->Fail(Failure.what());
      } catch (...) {
      }
    }
  });
  HearForTable(NewSession);
  // The session repeats the control request until the socket confirms.
  if (!NewSession->IsScanSession()) On ? NewSession->TurnOn() : NewSession->TurnOff();
  {
    TMutexLock Guard(Run->Mutex);
    Run->Session = NewSession;
  }
  // The session ends with its answer (its handlers stop it), its client's
  // end or the server's stop (the reply's), or the time-out, and runs on this
  // thread until then: the command hands nothing to another thread, and its
  // handlers, which reach Reply and this object, have run when it returns.
  NewSession->EndAt(TClock::now() + std::chrono::milliseconds(WaitMs));
  Reply->SetOnOver([Run] { Run->Stop(); });
  NewSession->RunHere();
}
