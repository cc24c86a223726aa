// The handlers through which sessions and the HTTP service report to TVoloCtl.
#include <chrono>
#include <stdexcept>
#include <thread>

#include "app/volo_ctl.h"
#include "common/text.h"
#include "http/http_server.h"
#include "platform/console.h"
#include "protocol/session.h"

namespace {

constexpr auto kDiscoveryPause = std::chrono::milliseconds(1000);
// Bounds the wait for the progress lines, should writing them have failed.
constexpr uint32_t kProgressWaitMs = 1000;
// How long a command waits for the previous session to end; a session ends
// within moments of Stop, as no console write holds it in the HTTP mode.
constexpr uint32_t kPreviousSessionWaitMs = 5000;

const char* StateWord(int32_t State) { return State == 0 ? "off" : "on"; }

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

void TVoloCtl::SendCommand() {
  std::lock_guard<std::mutex> Guard(Lock);
  if (Session == nullptr) return;
  if (Command == "on") {
    Session->TurnOn();
  } else if (Command == "off") {
    Session->TurnOff();
  }
}

void TVoloCtl::OnDiscovered(const std::string& IpAddress) {
  Trace("TVoloCtl.OnDiscovered(IpAddress: %s);", IpAddress);
  if (Verbose) WriteResult("Found WiFi Socket: " + IpAddress);
  Discovered = true;
  std::string Current;
  {
    std::lock_guard<std::mutex> Guard(Lock);
    Current = Command;
  }
  if (Current != "on" && Current != "off") return;
  std::this_thread::sleep_for(kDiscoveryPause);  // outside the lock
  CommandSent = true;
  SendCommand();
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
  // request goes on being repeated.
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
    HTTPServer->SetResponse("{\"result\": true, \"ip\": \"" + IpAddress + "\", \"mac\": \"" + MacAddress +
                            "\", \"state\": \"" + StateWord(State) + "\"}");
  }
  if (First && ListenPort == 0) {
    WriteResult("Scanned WiFi Socket: " + IpAddress + ", " + MacAddress + ", " + StateWord(State));
  }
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
  TVolo* NewSession = ACommand == "scan" ? new TVolo(Port, Turn) : new TVolo(MacAddress, Port, Turn);
  // A scan reply answers only a scan (also one made from a MAC text whose
  // first item is 00), never a switch.
  StartSession(NewSession, true, NewSession->IsScanSession());
}
