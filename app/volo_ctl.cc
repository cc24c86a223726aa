#include "app/volo_ctl.h"

#include <boost/asio/ip/address_v4.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>

#include <boost/system/system_error.hpp>

#include "app/http_credentials.h"
#include "app/mqtt_service.h"
#include "app/usage.h"
#include "common/program_name.h"
#include "http/command_server.h"
#include "mqtt/broker_password.h"
#include "platform/console.h"
#include "platform/service_readiness.h"
#include "platform/udp.h"
#include "protocol/mac_address.h"
#include "protocol/port_keeper.h"
#include "protocol/session.h"
#include "protocol/socket_receiver.h"

namespace {

constexpr uint32_t kPauseMs = 500;
// An iteration that comes this much later than the pause says the process was
// stopped (or the machine suspended): the session then gets kResumeGraceMs to
// read what arrived meanwhile before the time-out may end it.
constexpr auto kStopGap = std::chrono::milliseconds(kPauseMs + 1000);
constexpr auto kResumeGrace = std::chrono::milliseconds(1000);
// How long past the time-out a run may hold the turn at the port: the whole
// second of the time-out test, the loop's notice and the session's end.
constexpr int64_t kHoldMarginMs = 2000;
// How long one iteration waits for a stopped session to end before it looks
// again; a session ends within moments of Stop.
constexpr uint32_t kSessionEndStepMs = 500;
// How long the HTTP mode's commands wait for the start-up scan's first
// request; it goes within moments of the session's start.
constexpr uint32_t kFirstRequestWaitMs = 5000;

const char* const kShortOptions = "h o: f: s t: p: l: a: q";
const char* const kLongOptions =
    "help on: off: scan timeout: port: listen: auth: quiet bind: mqtt: refresh: mqtt-discovery: mqtt-password-file:";
const std::string kBindLong = "--bind=";
// How long a line for standard error may wait for it.
constexpr uint32_t kNoteWaitMs = 2000;

// The exit status of a run that Error ended: the command line's values
// (a port out of range, a MAC text that cannot be read, credentials, the
// broker's password file) are wrong, or the run failed.
int StatusOf(const std::exception& Error) {
  const bool Usage = dynamic_cast<const std::out_of_range*>(&Error) != nullptr ||
                     dynamic_cast<const EConvertError*>(&Error) != nullptr ||
                     dynamic_cast<const ECredentialsError*>(&Error) != nullptr ||
                     dynamic_cast<const EBrokerPasswordError*>(&Error) != nullptr;
  return Usage ? TVoloCtl::kExitUsage : TVoloCtl::kExitFailure;
}

// The fault of the first --bind= among Arguments whose value is neither empty
// nor an IPv4 address in dotted decimal; empty when there is none.
std::string BindFault(const std::vector<std::string>& Arguments) {
  for (const std::string& Argument : Arguments) {
    if (!Argument.starts_with(kBindLong) || Argument.size() == kBindLong.size()) continue;
    boost::system::error_code Error;
    boost::asio::ip::make_address_v4(Argument.substr(kBindLong.size()), Error);
    if (Error) return Argument + ": not an IPv4 address; give one such as --bind=127.0.0.1";
  }
  return std::string();
}

// The address of the last --bind=, every address for none or an empty one.
std::string BindAddress(const std::vector<std::string>& Arguments) {
  for (auto It = Arguments.rbegin(); It != Arguments.rend(); ++It) {
    if (It->starts_with(kBindLong) && It->size() > kBindLong.size()) return It->substr(kBindLong.size());
    if (It->starts_with(kBindLong)) break;
  }
  return "0.0.0.0";
}

// What a MAC address looks like, for the MAC option as given.
std::string MacNote(const std::string& Option) {
  return Option + ": a MAC address is six pairs of hexadecimal digits joined by \"-\" or \":\", "
                  "such as 7A-76-19-0B-94-28";
}

}  // namespace

TVoloCtl::TVoloCtl(std::vector<std::string> Arguments) : TCustomApplication(std::move(Arguments)) {
  StopOnException = true;
}

TVoloCtl::~TVoloCtl() { SetOnSendRefused(nullptr); }

void TVoloCtl::PrintHelp() { WriteUsage(ExeName()); }

void TVoloCtl::RequestEnd() {
  Terminate();
  Pause.SetEvent();
}

bool TVoloCtl::ModeGiven() const {
  return HasOption('s', "scan") || HasOption('o', "on") || HasOption('f', "off");
}

std::string TVoloCtl::MqttOptionsFault() {
  try {
    MqttOptions = ParseMqttOptions(Arguments());
  } catch (const EMqttOptionError& Error) {
    return Error.what();
  }
  return std::string();
}

bool TVoloCtl::TimeoutPassed() {
  TClock::time_point Start;
  {
    TMutexLock Guard(Lock);
    Start = StartTime;
  }
  const auto Elapsed = std::chrono::duration_cast<std::chrono::seconds>(TClock::now() - Start).count();
  return Elapsed > Timeout;
}

TTurnRequest TVoloCtl::TurnRequest() const {
  const int64_t TimeoutMs = std::max<int64_t>(Timeout, 0) * 1000;
  TTurnRequest Request;
  Request.WaitMs = static_cast<uint32_t>(std::min<int64_t>(TimeoutMs, UINT32_MAX));
  Request.HoldMs = static_cast<uint32_t>(std::min<int64_t>(TimeoutMs + kHoldMarginMs, UINT32_MAX));
  return Request;
}

void TVoloCtl::ShowException(const std::exception& Error) {
  Fail(StatusOf(Error));
  if (!MacOption.empty() && dynamic_cast<const EConvertError*>(&Error) != nullptr) {
    Note = ProgramName(ExeName()) + ": " + MacNote(MacOption);
  }
  Print(ErrorLine(Error));
}

void TVoloCtl::Fail(int Status) {
  int None = 0;
  Failure.compare_exchange_strong(None, Status);
}

int TVoloCtl::ExitStatus() const {
  if (const int Status = Failure.load()) return Status;
  if (HelpAsked || ListenPort != 0) return kExitSuccess;
  return Scanned || Controlled ? kExitSuccess : kExitFailure;
}

void TVoloCtl::RefuseCommandLine(const std::string& Line, const std::string& Note) {
  Print(Line);
  this->Note = ProgramName(ExeName()) + ": " + Note;
  Fail(kExitUsage);
  Terminate();
}

void TVoloCtl::DoRun() {
  const TClock::time_point Now = TClock::now();
  if (Started && Now - LastIteration > kStopGap) ResumedAt = Now;
  LastIteration = Now;
  if (!Started) {
    StartMode();
    Started = true;
    if (Terminated()) return;
  }
  if (ListenPort == 0) {
    std::exception_ptr Error;
    {
      TMutexLock Guard(Lock);
      std::swap(Error, SessionError);
    }
    if (Error) std::rethrow_exception(Error);  // reported; the run ends
    if (ModeGiven() && TimeoutPassed() && Now - ResumedAt >= kResumeGrace) {
      bool Ended;
      std::shared_ptr<TEventObject> Done;
      {
        TMutexLock Guard(Lock);
        Ended = Session == nullptr || Session->Finished();
        if (!Ended) Done = SessionDone;
      }
      if (Ended) {
        if (!Scanned && !Controlled) Print(Discovered ? "no response!" : "not found!");
        Terminate();
      } else {
        StopSession();
        // Wait for the end instead of spinning; the next iteration reports.
        if (Done) Done->WaitFor(kSessionEndStepMs);
      }
      return;
    }
    if (Scanned || Controlled) {
      Terminate();
      return;  // a result ends the run at once
    }
    Pause.WaitFor(kPauseMs);
    return;
  }
  // The HTTP mode wakes only for what it has to do: a session's time-out.
  if (TimeoutPassed()) StopSession();
  const std::optional<TClock::time_point> Deadline = SessionDeadline();
  if (!Deadline) return Pause.Wait();
  const auto Left = std::chrono::ceil<std::chrono::milliseconds>(*Deadline - TClock::now()).count();
  Pause.WaitFor(static_cast<uint32_t>(std::clamp<int64_t>(Left, 0, UINT32_MAX)));
}

std::optional<TVoloCtl::TClock::time_point> TVoloCtl::SessionDeadline() {
  TMutexLock Guard(Lock);
  if (Session == nullptr || Session->Finished()) return std::nullopt;
  // The time-out has passed once more than Timeout whole seconds have.
  return StartTime + std::chrono::seconds(std::max<int64_t>(Timeout, 0) + 1);
}

void TVoloCtl::StartMode() {
  const std::string Name = ProgramName(ExeName());
  const std::string Fault = CheckOptions(kShortOptions, kLongOptions);
  if (!Fault.empty()) return RefuseCommandLine("Invalid option", Fault + "; " + Name + " -h lists them");
  if (const std::string Bind = BindFault(Arguments()); !Bind.empty()) return RefuseCommandLine("Invalid option", Bind);
  if (const std::string Mqtt = MqttOptionsFault(); !Mqtt.empty()) return RefuseCommandLine("Invalid option", Mqtt);
  if (HasOption('h', "help") || ParamCount() == 0) {
    HelpAsked = ParamCount() != 0;
    if (!HelpAsked) Fail(kExitUsage);  // the usage text in place of a mode
    PrintHelp();
    Terminate();
    return;
  }
  // One line a run, in the journal under the service, where nothing else
  // would name the filter; written only if standard error takes it at once,
  // so that it holds up no session.
  SetOnSendRefused([this, Name](const std::string& Address) {
    if (RefusalTold.exchange(true)) return;
    WriteErrorLine(Name + ": sending to " + Address +
                       " was refused (EPERM), as an address filter such as the voloctl unit's IPAddressAllow= "
                       "does: allow the LAN with a drop-in as README shows (docs/examples/voloctl-lan.conf)",
                   0);
  });
  Verbose = !HasOption('q', "quiet");
  if (HasOption('t', "timeout")) Timeout = StrToIntDef(GetOptionValue('t'), kDefaultTimeout);
  if (HasOption('p', "port")) Port = StrToIntDef(GetOptionValue('p'), kDefaultPort);
  if (HasOption('l', "listen") && !GetOptionValue('l').empty()) ListenPort = StrToIntDef(GetOptionValue('l'), 0);

  if (ListenPort != 0) {
    // Before anything starts: credentials that were named are used or refused.
    const std::optional<TCredentials> Credentials = HttpCredentials(Arguments());
    std::optional<std::string> BrokerPassword = MqttPassword();
    if (BeforeThreads) BeforeThreads();
    {
      // Every line of the mode goes through it: no request waits for the
      // console.
      TMutexLock Guard(PrintLock);
      ConsoleWriter = std::make_unique<TConsoleWriter>(kConsoleQueueLines);
    }
    CommandServer = new TCommandServer(ListenPort, BindAddress(Arguments()));
    CommandServerDone = CommandServer->Done();
    HTTPCommandsDone = CommandServer->CommandsDone();
    if (Credentials) CommandServer->SetCredentials(Credentials->User, Credentials->Password);
    CommandServer->OnCommand = [this](const TSocketCommand& Command, const std::shared_ptr<TCommandReply>& Reply) {
      OnCommand(Command, Reply);
    };
    CommandServer->PageMac = [this] { return GetPageMac(); };
    // The start-up scan is the first command, alone on a command thread:
    // posted before the server serves, so that no request comes before it,
    // and the commands start once its first request is out. It runs on
    // beside them until its answer or its time-out.
    CommandServer->Post([this] {
      try {
        auto* StartUp = new TSocketSession(Port, TurnRequest(), SharedReceiver());
        const std::shared_ptr<TEventObject> Sent = StartUp->FirstSent();
        StartSession(StartUp, false, true);
        Sent->WaitFor(kFirstRequestWaitMs);
      } catch (const EPortBusy& Busy) {
        // The pages go without a MAC address until a scan finds one; the
        // service goes on.
        Print(ErrorLine(Busy));
      } catch (const boost::system::system_error& Failure) {
        // The port cannot be bound (another program holds it): as after the
        // start, the service goes on, and each command answers with the error.
        Print(ErrorLine(Failure));
      } catch (const std::exception& Error) {
        Fail(StatusOf(Error));
        Print(ErrorLine(Error));
        RequestEnd();
      }
    });
    MakeMqtt(std::move(BrokerPassword));
    try {
      CommandServer->Start();
    } catch (...) {
      // Never started, so ours to release; Stop first lets requests that
      // wait for the start be answered.
      CommandServer->Stop();
      delete CommandServer;
      CommandServer = nullptr;
      throw;
    }
    StartMqtt();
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
      TMutexLock Guard(Lock);
      Action = "scan";
    }
    if (BeforeThreads) BeforeThreads();
    StartSession(new TSocketSession(Port, TurnRequest()), false, true);
    if (Verbose) Print("Scanning...");
    ProgressShown.SetEvent();
    return;
  }

  if (HasOption('o', "on") || HasOption('f', "off")) {
    const bool On = HasOption('o', "on");
    const std::string MacAddress = GetOptionValue(On ? 'o' : 'f');
    {
      TMutexLock Guard(Lock);
      Action = On ? "on" : "off";
    }
    const std::string Letter = On ? "-o" : "-f";
    if (MacAddress.empty()) {
      // Given in the long form only, whose value is not read.
      return RefuseCommandLine("Invalid MacAddress!", std::string(On ? "--on" : "--off") +
                                                          ": its value is not read; give the MAC address after " +
                                                          Letter + ", such as " + Letter + " 7A-76-19-0B-94-28");
    }
    MacOption = Letter + " " + MacAddress;
    if (!HasMacTextLength(MacAddress)) return RefuseCommandLine("Invalid MacAddress!", MacNote(MacOption));
    if (BeforeThreads) BeforeThreads();
    StartSession(new TSocketSession(MacAddress, Port, TurnRequest()), true, false);
    if (Verbose) Print("Discovering...");
    ProgressShown.SetEvent();
    return;
  }

  // Accepted, but no mode chosen: show how to choose one rather than idle.
  Fail(kExitUsage);
  PrintHelp();
  Terminate();
}

void TVoloCtl::StartSession(TSocketSession* NewSession, bool SwitchHandlers, bool ScanHandler) {
  if (ScanHandler) {
    NewSession->SetOnScanned([this](const std::string& IpAddress, const std::string& MacAddress, int32_t State) {
      OnScanned(IpAddress, MacAddress, State);
    });
  }
  if (SwitchHandlers) {
    NewSession->SetOnDiscovered([this](const std::string& IpAddress) { OnDiscovered(IpAddress); });
    NewSession->SetOnControlled([this](const std::string& IpAddress, int32_t State) { OnControlled(IpAddress, State); });
  }
  NewSession->SetOnDestroy([this](TSocketSession* Sender) { OnDestroy(Sender); });
  HearForTable(NewSession);
  bool Refused;
  {
    TMutexLock Guard(Lock);
    // A switch session repeats its control request itself, in every mode.
    if (!NewSession->IsScanSession() && Action == "on") NewSession->TurnOn();
    if (!NewSession->IsScanSession() && Action == "off") NewSession->TurnOff();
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
  Pause.SetEvent();  // the run loop learns the new time-out
}

std::shared_ptr<TEventObject> TVoloCtl::StopSession() {
  TMutexLock Guard(Lock);
  if (Session != nullptr) Session->Stop();
  return SessionDone;
}

bool TVoloCtl::Shutdown(uint32_t TimeoutMs) {
  const TClock::time_point Deadline = TClock::now() + std::chrono::milliseconds(TimeoutMs);
  auto Left = [&Deadline] {
    const auto Rest = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TClock::now()).count();
    return static_cast<uint32_t>(std::max<int64_t>(Rest, 0));
  };
  TPortKeeper* PortKeeper;
  {
    TMutexLock Guard(Lock);
    Stopping = true;  // from here on no session starts, no port is kept
    PortKeeper = Keeper.get();  // never released before the application
  }
  // Lets go of the port at once; unlocked, as the sessions' handlers that
  // its release waits for take the lock.
  if (PortKeeper != nullptr) PortKeeper->Stop();
  // The hub's side first: it gives the server commands.
  StopMqtt(Left());
  bool Ended = true;
  if (std::shared_ptr<TEventObject> Done = StopSession()) Ended = Done->WaitFor(Left()) == TWaitResult::kSignaled;
  if (CommandServer != nullptr) {
    // Its commands are over: each stops its session and waits for its end.
    CommandServer->Stop();  // its thread ends within a second and releases it
    // Ended once nothing of the service can reach the application: its
    // thread has released it, and its command queue, which its release
    // waits for only so long, has ended too.
    Ended = CommandServerDone->WaitFor(Left()) == TWaitResult::kSignaled &&
            HTTPCommandsDone->WaitFor(Left()) == TWaitResult::kSignaled && Ended;
  }
  // A run's result is written whatever the wait; the HTTP mode's lines only
  // within the time left.
  TConsoleWriter* Writer;
  {
    TMutexLock Guard(PrintLock);
    Writer = ConsoleWriter.get();
  }
  if (Writer != nullptr) Writer->Finish(ListenPort != 0 ? Left() : UINT32_MAX);
  if (!Note.empty()) WriteErrorLine(Note, kNoteWaitMs);
  return Ended;
}
