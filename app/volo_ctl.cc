#include "app/volo_ctl.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "app/http_credentials.h"
#include "app/usage.h"
#include "common/text.h"
#include "http/http_server.h"
#include "platform/console.h"
#include "platform/service_readiness.h"
#include "protocol/session.h"

namespace {

constexpr uint32_t kPauseMs = 500;
constexpr std::size_t kMacTextLength = 17;
// How long one iteration waits for a stopped session to end before it looks
// again; a session ends within moments of Stop.
constexpr uint32_t kSessionEndStepMs = 500;
// Console lines of the HTTP mode that may wait for a console nobody reads.
constexpr std::size_t kConsoleQueueLines = 64;

const char* const kShortOptions = "h o: f: s t: p: l: a: q";
const char* const kLongOptions = "help on: off: scan timeout: port: listen: auth: quiet";

}  // namespace

TVoloCtl::TVoloCtl(std::vector<std::string> Arguments) : TCustomApplication(std::move(Arguments)) {
  StopOnException = true;
}

TVoloCtl::~TVoloCtl() = default;

void TVoloCtl::PrintHelp() { WriteUsage(ExeName()); }

void TVoloCtl::RequestEnd() {
  Terminate();
  Pause.SetEvent();
}

bool TVoloCtl::ModeGiven() const {
  return HasOption('s', "scan") || HasOption('o', "on") || HasOption('f', "off");
}

bool TVoloCtl::TimeoutPassed() {
  TClock::time_point Start;
  {
    std::lock_guard<std::mutex> Guard(Lock);
    Start = StartTime;
  }
  const auto Elapsed = std::chrono::duration_cast<std::chrono::seconds>(TClock::now() - Start).count();
  return Elapsed > Timeout;
}

uint32_t TVoloCtl::TurnWaitMs() const {
  return Timeout <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(int64_t{Timeout} * 1000, UINT32_MAX));
}

void TVoloCtl::DoRun() {
  if (!Started) {
    StartMode();
    Started = true;
    if (Terminated()) return;
  }
  if (ListenPort == 0) {
    if (ModeGiven() && TimeoutPassed()) {
      bool Ended;
      std::shared_ptr<TEventObject> Done;
      {
        std::lock_guard<std::mutex> Guard(Lock);
        Ended = Session == nullptr || Session->Finished();
        if (!Ended) Done = SessionDone;
      }
      if (Ended) {
        if (!Scanned && !Controlled) WriteLine(Discovered ? "no response!" : "not found!");
        Terminate();
      } else {
        StopSession();
        // Wait for the end instead of spinning; the next iteration reports.
        if (Done) Done->WaitFor(kSessionEndStepMs);
      }
      return;
    }
    if (!Controlled && CommandSent) SendCommand();
    if (Scanned || Controlled) {
      Terminate();
      return;  // a result ends the run at once
    }
  } else if (TimeoutPassed()) {
    StopSession();
  }
  Pause.WaitFor(kPauseMs);
}

void TVoloCtl::StartMode() {
  if (!CheckOptions(kShortOptions, kLongOptions).empty()) {
    WriteLine("Invalid option");
    Terminate();
    return;
  }
  if (HasOption('h', "help") || ParamCount() == 0) {
    PrintHelp();
    Terminate();
    return;
  }
  Verbose = !HasOption('q', "quiet");
  if (HasOption('t', "timeout")) Timeout = StrToIntDef(GetOptionValue('t'), kDefaultTimeout);
  if (HasOption('p', "port")) Port = StrToIntDef(GetOptionValue('p'), kDefaultPort);
  if (HasOption('l', "listen") && !GetOptionValue('l').empty()) ListenPort = StrToIntDef(GetOptionValue('l'), 0);

  if (ListenPort != 0) {
    // Before anything starts: credentials that were named are used or refused.
    const std::optional<TCredentials> Credentials = HttpCredentials(Arguments());
    // A command that comes in before the first session is in place waits, so
    // that it replaces that session instead of running beside it.
    std::lock_guard<std::mutex> Serial(CommandSerial);
    ConsoleWriter = std::make_unique<TConsoleWriter>(kConsoleQueueLines);
    HTTPServer = new THTTPServer(ListenPort, Timeout);
    HTTPServerDone = HTTPServer->Done();
    if (Credentials) HTTPServer->SetCredentials(Credentials->User, Credentials->Password);
    HTTPServer->OnCommand = [this](const std::string& MacAddress, const std::string& ACommand) {
      OnCommand(MacAddress, ACommand);
    };
    try {
      HTTPServer->Start();
    } catch (...) {
      // Never started, so ours to release; Stop first lets requests that
      // wait for the start be answered.
      HTTPServer->Stop();
      delete HTTPServer;
      HTTPServer = nullptr;
      throw;
    }
    StartSession(new TVolo(Port, TurnWaitMs()), false, true);
    if (Verbose) {
      Print("Listening...");
      Print("http://localhost:" + std::to_string(ListenPort) + "/");
    }
    NotifyServiceReady();
    ProgressShown.SetEvent();
    return;
  }

  if (HasOption('s', "scan")) {
    {
      std::lock_guard<std::mutex> Guard(Lock);
      Command = "scan";
    }
    StartSession(new TVolo(Port, TurnWaitMs()), false, true);
    if (Verbose) WriteLine("Scanning...");
    ProgressShown.SetEvent();
    return;
  }

  if (HasOption('o', "on") || HasOption('f', "off")) {
    const bool On = HasOption('o', "on");
    const std::string MacAddress = GetOptionValue(On ? 'o' : 'f');
    {
      std::lock_guard<std::mutex> Guard(Lock);
      Command = On ? "on" : "off";
    }
    if (MacAddress.size() != kMacTextLength) {
      WriteLine("Invalid MacAddress!");
      Terminate();
      return;
    }
    StartSession(new TVolo(MacAddress, Port, TurnWaitMs()), true, false);
    if (Verbose) WriteLine("Discovering...");
    ProgressShown.SetEvent();
    return;
  }

  // Accepted, but no mode chosen: show how to choose one rather than idle.
  PrintHelp();
  Terminate();
}

void TVoloCtl::StartSession(TVolo* NewSession, bool SwitchHandlers, bool ScanHandler) {
  if (ScanHandler) {
    NewSession->SetOnScanned([this](const std::string& IpAddress, const std::string& MacAddress, int32_t State) {
      OnScanned(IpAddress, MacAddress, State);
    });
  }
  if (SwitchHandlers) {
    NewSession->SetOnDiscovered([this](const std::string& IpAddress) { OnDiscovered(IpAddress); });
    NewSession->SetOnControlled([this](const std::string& IpAddress, int32_t State) { OnControlled(IpAddress, State); });
  }
  NewSession->SetOnDestroy([this](TVolo* Sender) { OnDestroy(Sender); });
  NewSession->SetVerbose(Verbose);
  bool Refused;
  {
    std::lock_guard<std::mutex> Guard(Lock);
    Refused = Stopping;
    if (!Refused) {
      Session = NewSession;
      SessionDone = NewSession->Done();
      StartTime = TClock::now();
    }
  }
  if (Refused) {
    delete NewSession;  // the run is ending: never started, ours to release
    return;
  }
  try {
    NewSession->Start();
  } catch (...) {
    delete NewSession;  // never started: ours to release; OnDestroy empties Session
    throw;
  }
}

std::shared_ptr<TEventObject> TVoloCtl::StopSession() {
  std::lock_guard<std::mutex> Guard(Lock);
  if (Session != nullptr) Session->Stop();
  return SessionDone;
}

bool TVoloCtl::Shutdown(uint32_t TimeoutMs) {
  const TClock::time_point Deadline = TClock::now() + std::chrono::milliseconds(TimeoutMs);
  auto Left = [&Deadline] {
    const auto Rest = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TClock::now()).count();
    return static_cast<uint32_t>(std::max<int64_t>(Rest, 0));
  };
  {
    std::lock_guard<std::mutex> Guard(Lock);
    Stopping = true;  // from here on no session starts
  }
  // The session first: its handlers use the server.
  bool Ended = true;
  if (std::shared_ptr<TEventObject> Done = StopSession()) Ended = Done->WaitFor(Left()) == TWaitResult::wrSignaled;
  if (HTTPServer != nullptr) {
    HTTPServer->Stop();  // its thread ends within a second and releases it
    Ended = HTTPServerDone->WaitFor(Left()) == TWaitResult::wrSignaled && Ended;
    if (Ended) HTTPServer = nullptr;
  }
  if (ConsoleWriter) ConsoleWriter->Finish(Left());
  return Ended;
}
