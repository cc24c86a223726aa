// The handlers through which sessions and the HTTP service report to TVoloCtl.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/volo_ctl.h"
#include "common/text.h"
#include "http/http_server.h"
#include "platform/console.h"
#include "protocol/session.h"

namespace {

// Bounds the wait for the progress lines, should writing them have failed.
constexpr uint32_t kProgressWaitMs = 1000;
// How long a command waits for the previous session to end; a session ends
// within moments of Stop, as no console write holds it in the HTTP mode.
constexpr uint32_t kPreviousSessionWaitMs = 5000;

// How long the HTTP mode's list of sockets collects scan replies, at most:
// two broadcasts and the replies of a slow socket to both.
constexpr int64_t kCollectWindowMs = 1500;

const char* StateWord(int32_t State) { return State == 0 ? "off" : "on"; }

// One socket's fields in an HTTP answer: "ip": ..., "mac": ..., "state": ...
std::string SocketFields(const std::string& IpAddress, const std::string& MacAddress, int32_t State) {
  return "\"ip\": \"" + IpAddress + "\", \"mac\": \"" + MacAddress + "\", \"state\": \"" + StateWord(State) + "\"";
}

// The console line of a socket that a scan found.
std::string ScannedLine(const std::string& IpAddress, const std::string& MacAddress, int32_t State) {
  return "Scanned WiFi Socket: " + IpAddress + ", " + MacAddress + ", " + StateWord(State);
}

}  // namespace

void TVoloCtl::Print(const std::string& Line) {
  if (ConsoleWriter) {
    ConsoleWriter->Post(Line);
  } else {
    WriteLine(Line);
  }
}

void TVoloCtl::WriteResult(const std::string& Line) {
  ProgressShown.WaitFor(kProgressWaitMs);
  Print(Line);
}

void TVoloCtl::OnDiscovered(const std::string& IpAddress) {
  Trace("TVoloCtl.OnDiscovered(IpAddress: %s);", IpAddress);
  if (Verbose) WriteResult("Found WiFi Socket: " + IpAddress);
  Discovered = true;
}

void TVoloCtl::OnControlled(const std::string& IpAddress, int32_t State) {
  Trace("TVoloCtl.OnControlled(IpAddress: %s; State: %d);", IpAddress, State);
  std::string Current;
  {
    std::lock_guard<std::mutex> Guard(Lock);
    Current = Command;
  }
  // Only the state asked for confirms: a late reply to an earlier request
  // (another run's "on" while this one asks "off") is no answer, and the
  // session goes on repeating the request.
  if ((State != 0) != (Current == "on")) return;
  // The result first: a line that cannot be written must not lose it.
  const bool First = !Controlled.exchange(true);
  StopSession();
  Pause.SetEvent();
  if (HTTPServer != nullptr) HTTPServer->SetResponse("{\"result\": true}");
  if (First && Verbose) WriteResult(std::string("Turned ") + (Current == "on" ? "On" : "Off"));
}

void TVoloCtl::OnScanned(const std::string& IpAddress, const std::string& MacAddress, int32_t State) {
  Trace("TVoloCtl.OnScanned(IpAddress: %s; MacAddress: %s; State: %d", IpAddress, MacAddress, State);
  // The result first: a line that cannot be written must not lose it.
  const bool First = !Scanned.exchange(true);
  StopSession();
  Pause.SetEvent();
  std::string Current;
  {
    std::lock_guard<std::mutex> Guard(Lock);
    Current = Command;
  }
  // The scan at start-up only teaches the server the MAC text: its answer
  // must not become the answer of a command request that began meanwhile.
  if (ListenPort != 0 && HTTPServer != nullptr) HTTPServer->SetMacAddress(MacAddress);
  if (ListenPort != 0 && HTTPServer != nullptr && !Current.empty()) {
    HTTPServer->SetResponse("{\"result\": true, " + SocketFields(IpAddress, MacAddress, State) + "}");
  }
  if (First && ListenPort == 0) WriteResult(ScannedLine(IpAddress, MacAddress, State));
  // The state of one socket tells its socket; a scan over HTTP tells nothing.
  if (ListenPort != 0 && Current == "state" && Verbose) Print(ScannedLine(IpAddress, MacAddress, State));
}

void TVoloCtl::OnCollected(const std::vector<TScannedSocket>& Sockets) {
  Trace("TVoloCtl.OnCollected(Sockets: %d);", static_cast<int32_t>(Sockets.size()));
  std::string Current;
  {
    std::lock_guard<std::mutex> Guard(Lock);
    Current = Command;
  }
  if (HTTPServer == nullptr || Current != "sockets") return;
  std::string Answer = "{\"result\": true, \"sockets\": [";
  for (std::size_t I = 0; I < Sockets.size(); ++I) {
    if (I > 0) Answer += ", ";
    Answer += "{" + SocketFields(Sockets[I].IpAddress, Sockets[I].MacAddress, Sockets[I].State) + "}";
  }
  Answer += "]}";
  // The pages show the first socket of the list, as they show a scan's.
  if (!Sockets.empty()) HTTPServer->SetMacAddress(Sockets.front().MacAddress);
  // The result first: a line that cannot be written must not lose it.
  HTTPServer->SetResponse(Answer);
  if (!Verbose) return;
  for (const TScannedSocket& Socket : Sockets) Print(ScannedLine(Socket.IpAddress, Socket.MacAddress, Socket.State));
}

void TVoloCtl::OnDestroy(TVolo* Sender) {
  Trace("TVoloCtl.OnDestroy()");
  // A session that could not send its requests ends as that error, not as
  // "not found!" or "{"result": false}" after the time-out.
  const std::exception_ptr Error = Sender->GetError();
  std::string Current;
  {
    std::lock_guard<std::mutex> Guard(Lock);
    if (Session == Sender) Session = nullptr;
    if (Error && ListenPort == 0) SessionError = Error;
    Current = Command;
  }
  if (!Error) return;
  if (ListenPort == 0) return Pause.SetEvent();  // the run loop reports it
  try {
    std::rethrow_exception(Error);
  } catch (const std::exception& Failure) {
    // The start-up scan has no request to answer: its line goes to the console.
    if (Current.empty()) {
      Print(ErrorLine(Failure));
    } else if (HTTPServer != nullptr) {
      HTTPServer->SetFailure(Failure.what());
    }
  } catch (...) {
  }
}

void TVoloCtl::OnCommand(const std::string& MacAddress, const std::string& ACommand) {
  Trace("TVoloCtl.OnCommand(MacAddress: %s; ACommand: %s);", MacAddress, ACommand);
  // The server raises commands on its one command thread: never two at once.
  std::shared_ptr<TEventObject> Done;
  {
    std::lock_guard<std::mutex> Guard(Lock);
    if (Stopping) return;
    if (Session != nullptr) Session->Stop();
    Done = SessionDone;
  }
  // Wait, outside Lock, until the previous session has ended completely; a
  // second session beside it would share its port.
  if (Done && Done->WaitFor(kPreviousSessionWaitMs) != TWaitResult::wrSignaled) {
    throw std::runtime_error("The previous session has not ended");
  }
  {
    std::lock_guard<std::mutex> Guard(Lock);
    Command = ACommand;
  }
  if (ACommand == "close") return;
  // Waits for the port while runs of other processes that asked before this
  // request came use it, and stops waiting when its client goes; an
  // EPortBusy then becomes the request's server error.
  TTurnRequest Turn = TurnRequest();
  Turn.Asked = HTTPServer->CommandArrived();
  Turn.Cancelled = [Server = HTTPServer] { return Server->CommandWithdrawn(); };
  TVolo* NewSession;
  if (ACommand == "scan") {
    NewSession = new TVolo(Port, Turn);
  } else if (ACommand == "sockets") {
    // The window, cut short by the time-out: the answer comes within it.
    const int64_t WindowMs = std::min(kCollectWindowMs, int64_t{std::max(Timeout, 0)} * 1000);
    NewSession = new TVolo(Port, TScanMode::Collect(static_cast<uint32_t>(WindowMs)), Turn);
  } else if (ACommand == "state") {
    NewSession = new TVolo(Port, TScanMode::OneSocket(MacAddressFromText(MacAddress)), Turn);
  } else {
    NewSession = new TVolo(MacAddress, Port, Turn);
  }
  // A scan reply answers only a scan (also one made from a MAC text whose
  // first item is 00), never a switch.
  StartSession(NewSession, true, NewSession->IsScanSession());
}
