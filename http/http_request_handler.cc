#include "http/http_request_handler.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "common/program_name.h"
#include "common/text.h"
#include "http/command_queue.h"
#include "http/pages.h"
#include "http/server/http_component.h"

namespace {

const char* const Realm = "VoloCtl";
const char* const NoResult = "{\"result\": false}";
const char* const InvalidMac = "Invalid MacAddress!";
const char* const FailureContentType = "text/plain; charset=utf-8";
const char* const JsonContentType = "application/json";
const char* const SocketsPath = "/sockets";
constexpr std::string_view StatePrefix = "/state/";
// The list of sockets comes at the end of its collection window, which the
// application cuts to the time-out at most: its wait is that much longer, so
// that the window's end never loses the race against the wait's.
constexpr int64_t kCollectGraceMs = 1000;

bool Contains(const std::string& URI, const char* Text) { return URI.find(Text) != std::string::npos; }

// The MAC text of a switch URI: its third "/"-separated piece.
std::string MacOf(const std::string& URI) { return GetTokenCount(URI, '/') > 2 ? GetToken(URI, 2, '/') : ""; }

bool IsMacText(const std::string& Mac) {
  return Mac.find('-') != std::string::npos || Mac.find(':') != std::string::npos;
}

// The routes of their own exact paths, apart from the matching of the others.
bool IsSocketsRoute(const std::string& URI) { return URI == SocketsPath; }
bool IsStateRoute(const std::string& URI) {
  return URI.starts_with(StatePrefix) && URI.find('/', StatePrefix.size()) == std::string::npos;
}
std::string StateMacOf(const std::string& URI) { return URI.substr(StatePrefix.size()); }

// A MAC address as the routes of one socket's state take it: six pairs of
// hexadecimal digits joined by "-" or ":".
bool IsMacAddress(const std::string& Mac) {
  if (Mac.size() != 17) return false;
  for (std::size_t I = 0; I < Mac.size(); ++I) {
    const char C = Mac[I];
    const bool Valid = I % 3 == 2 ? C == '-' || C == ':' : std::isxdigit(static_cast<unsigned char>(C)) != 0;
    if (!Valid) return false;
  }
  return true;
}

void SendFailure(TIdHTTPResponseInfo& ResponseInfo, int32_t Code, const std::string& Text) {
  ResponseInfo.SetResponseNo(Code);
  ResponseInfo.SetContentType(FailureContentType);
  ResponseInfo.SetContentText(Text);
  ResponseInfo.WriteContent();
}

}  // namespace

THTTPRequestHandler::THTTPRequestHandler(int32_t Port, int32_t Timeout, std::size_t MaxWaiting)
    : Port(Port), Timeout(std::max(Timeout, 0)), Commands(std::make_shared<TCommandQueue>(MaxWaiting)) {}

void THTTPRequestHandler::StartQueue() { Commands->StartThread(); }

void THTTPRequestHandler::Configure(const std::string& AUserName, const std::string& APassword,
                                    TOnCommandEvent AOnCommand) {
  UserName = AUserName;
  Password = APassword;
  OnCommand = std::move(AOnCommand);
  Configured.store(true);
  Commands->Open();
}

bool THTTPRequestHandler::Post(std::function<void()> Job) {
  return Commands->PushFirst([Self = shared_from_this(), Job = std::move(Job)](uint64_t) {
           if (!Self->IsStopping()) Job();
         }) != 0;
}

bool THTTPRequestHandler::IsStopping() {
  std::lock_guard<std::mutex> Guard(Lock);
  return Stopping;
}

void THTTPRequestHandler::SetResponse(const std::string& Text) {
  Trace("THTTPServer.SetResponse(%s);", Text);
  std::lock_guard<std::mutex> Guard(Lock);
  Response = Text;
  if (ResponseEvent) ResponseEvent->SetEvent();
}

void THTTPRequestHandler::SetFailure(const std::string& Text) {
  std::lock_guard<std::mutex> Guard(Lock);
  Failure = Text;
  if (ResponseEvent) ResponseEvent->SetEvent();
}

void THTTPRequestHandler::SetMacAddress(const std::string& Text) {
  std::lock_guard<std::mutex> Guard(Lock);
  MacAddress = Text;
}

std::string THTTPRequestHandler::GetMacAddress() {
  std::lock_guard<std::mutex> Guard(Lock);
  return MacAddress;
}

THTTPRequestHandler::TClock::time_point THTTPRequestHandler::CommandArrived() {
  std::lock_guard<std::mutex> Guard(Lock);
  return CurrentArrived;
}

bool THTTPRequestHandler::CommandWithdrawn() {
  std::lock_guard<std::mutex> Guard(Lock);
  return Withdrawn;
}

void THTTPRequestHandler::Stop() {
  Trace("THTTPServer.Stop;");
  {
    std::lock_guard<std::mutex> Guard(Lock);
    Stopping = true;
    if (ResponseEvent) ResponseEvent->SetEvent();
  }
  // Requests that wait for the start are answered, not held.
  Commands->Open();
  Commands->Close();
}

std::shared_ptr<TEventObject> THTTPRequestHandler::QueueDone() const { return Commands->Done(); }

bool THTTPRequestHandler::Route(TIdHTTPRequestInfo& RequestInfo, TIdHTTPResponseInfo& ResponseInfo) {
  if (!Configured.load()) {
    // Served in turn once the credentials are there.
    Queue(ResponseInfo, [Self = shared_from_this(), RequestInfo](const std::shared_ptr<TIdHTTPResponseInfo>& Held,
                                                                  uint64_t Id) {
      Self->ServeEarly(RequestInfo, Held, Id);
    });
    return false;
  }
  if (!Answer(RequestInfo, ResponseInfo)) return false;
  Queue(ResponseInfo, [Self = shared_from_this(), URI = RequestInfo.URI, Arrived = TClock::now()](
                         const std::shared_ptr<TIdHTTPResponseInfo>& Held, uint64_t Id) {
    Self->RunCommand(Id, {URI, Held, Arrived});
  });
  return false;
}

void THTTPRequestHandler::Queue(TIdHTTPResponseInfo& ResponseInfo, TQueuedJob Job) {
  const std::shared_ptr<TIdHTTPResponseInfo> Held = ResponseInfo.Defer();
  if (!Held) return SendFailure(ResponseInfo, 503, "");
  // The job's id, known once it is queued; the client's end comes on this
  // thread, so never before.
  auto Id = std::make_shared<uint64_t>(0);
  // The component finds out whether the client has gone or only ended its
  // sending side.
  ResponseInfo.SetOnClientEnd([this, Id, Raw = Held.get()](bool Gone) { ClientEnded(*Id, Raw, Gone); });
  *Id = Commands->Push([Job = std::move(Job), Held](uint64_t Started) { Job(Held, Started); });
  if (*Id != 0) return;
  ResponseInfo.SetOnClientEnd(nullptr);
  if (IsStopping()) return SendContent(ResponseInfo, NoResult);  // stopping: no new command
  ResponseInfo.SetResponseNo(503);
  ResponseInfo.WriteContent();
}

void THTTPRequestHandler::ClientEnded(uint64_t Id, TIdHTTPResponseInfo* Held, bool Gone) {
  // A client that only ended its sending side still reads: its command goes
  // on, waiting or started.
  if (!Gone) return;
  // Still waiting: dropped, never carried out.
  if (Commands->Remove(Id)) return Held->Disconnect();
  std::lock_guard<std::mutex> Guard(Lock);
  if (Id == 0) return;
  // Started but not yet begun on the queue's thread: it learns it there.
  if (Id != Current) {
    GoneBeforeBegin = Id;
    return;
  }
  Withdrawn = true;
  if (ResponseEvent) ResponseEvent->SetEvent();
}

void THTTPRequestHandler::ServeEarly(const TIdHTTPRequestInfo& RequestInfo,
                                     const std::shared_ptr<TIdHTTPResponseInfo>& Held, uint64_t Id) {
  // Stopped before the start: nothing is served without the credentials.
  if (!Configured.load()) return SendFailure(*Held, 503, "");
  if (!Answer(RequestInfo, *Held)) return Held->WriteContent();
  RunCommand(Id, {RequestInfo.URI, Held, TClock::now()});
}

bool THTTPRequestHandler::Answer(const TIdHTTPRequestInfo& RequestInfo, TIdHTTPResponseInfo& ResponseInfo) {
  const std::string& URI = RequestInfo.URI;
  Trace("uri: %s", URI);
  if (!UserName.empty() && !Password.empty() && !RequestInfo.AuthExists) {
    SetStatus(ResponseInfo, 401);
    return false;
  }
  if (RequestInfo.AuthUsername != UserName || RequestInfo.AuthPassword != Password) {
    SetStatus(ResponseInfo, 401);
    return false;
  }
  if (!Contains(URI, "/scan") && !Contains(URI, "/on") && !Contains(URI, "/off") && !Contains(URI, "/mac")) {
    if (!IsSocketsRoute(URI) && !IsStateRoute(URI)) {
      SendHelpPage(ResponseInfo);
      return false;
    }
    if (!OnCommand) return false;
    if (IsStateRoute(URI) && !IsMacAddress(StateMacOf(URI))) {
      SendContent(ResponseInfo, InvalidMac);
      return false;
    }
    return true;
  }
  if (Contains(URI, "/mac")) {
    SendMacPage(ResponseInfo);
    return false;
  }
  if (!OnCommand) return false;
  if (!Contains(URI, "/scan") && !IsMacText(MacOf(URI))) {
    SendContent(ResponseInfo, InvalidMac);
    return false;
  }
  return true;
}

std::shared_ptr<TEventObject> THTTPRequestHandler::BeginCommand(uint64_t Id, TClock::time_point Arrived) {
  std::lock_guard<std::mutex> Guard(Lock);
  if (Stopping) return nullptr;
  Response.clear();
  Failure.reset();
  Withdrawn = GoneBeforeBegin == Id;
  Current = Id;
  CurrentArrived = Arrived;
  ResponseEvent = std::make_shared<TEventObject>();
  return ResponseEvent;
}

void THTTPRequestHandler::RunCommand(uint64_t Id, const TCommand& Command) {
  const std::string& URI = Command.URI;
  TIdHTTPResponseInfo& ResponseInfo = *Command.Response;
  const bool List = IsSocketsRoute(URI);
  // The routes of their own answer as JSON should; a failure is still text.
  if (List || IsStateRoute(URI)) ResponseInfo.SetContentType(JsonContentType);
  const std::shared_ptr<TEventObject> Event = BeginCommand(Id, Command.Arrived);
  if (!Event) return SendContent(ResponseInfo, NoResult);  // stopped: no new command
  if (CommandWithdrawn()) return EndCommand();  // its client went before it began
  const int64_t WaitMs = int64_t{Timeout} * 1000 + (List ? kCollectGraceMs : 0);
  const uint32_t WaitTime = static_cast<uint32_t>(std::min<int64_t>(WaitMs, UINT32_MAX));
  Trace("OnCommandGet(%s):: Timeout: %ds", URI, Timeout);
  try {
    if (Contains(URI, "/scan")) {
      OnCommand("", "scan");
    } else if (Contains(URI, "/on/")) {
      OnCommand(MacOf(URI), "on");
    } else if (Contains(URI, "/off/")) {
      OnCommand(MacOf(URI), "off");
    } else if (List) {
      OnCommand("", "sockets");
    } else if (IsStateRoute(URI)) {
      OnCommand(StateMacOf(URI), "state");
    }
  } catch (const std::exception& Error) {
    // No "close" follows: the command never started a session.
    if (!CommandWithdrawn()) SendFailure(ResponseInfo, 500, Error.what());
    return EndCommand();
  }
  Event->WaitFor(WaitTime);
  std::string Body;
  std::optional<std::string> Failed;
  bool Gone;
  {
    std::lock_guard<std::mutex> Guard(Lock);
    Body = Response.empty() ? NoResult : Response;
    Failed = Failure;
    Gone = Withdrawn;
    Response.clear();
  }
  if (Gone) {
    // Nobody reads the answer: the session stops now, the next command goes.
  } else if (Failed) {
    SendFailure(ResponseInfo, 500, *Failed);
  } else {
    SendContent(ResponseInfo, Body);
  }
  try {
    OnCommand("", "close");
  } catch (const std::exception&) {
    // The answer is out; the next command's start stops what still runs.
  }
  EndCommand();
}

void THTTPRequestHandler::EndCommand() {
  std::lock_guard<std::mutex> Guard(Lock);
  Current = 0;
}

void THTTPRequestHandler::SetStatus(TIdHTTPResponseInfo& ResponseInfo, int32_t Code) {
  if (Code == 401) ResponseInfo.SetAuthRealm(Realm);
  ResponseInfo.SetResponseNo(Code);
}

void THTTPRequestHandler::SendContent(TIdHTTPResponseInfo& ResponseInfo, const std::string& Text) {
  ResponseInfo.SetContentText(Text);
  ResponseInfo.WriteContent();
}

void THTTPRequestHandler::SendHelpPage(TIdHTTPResponseInfo& ResponseInfo) { SendContent(ResponseInfo, Page(true)); }

void THTTPRequestHandler::SendMacPage(TIdHTTPResponseInfo& ResponseInfo) { SendContent(ResponseInfo, Page(false)); }

std::string THTTPRequestHandler::Page(bool Help) {
  const std::string Mac = GetMacAddress();
  std::lock_guard<std::mutex> Guard(PageLock);
  if (!Title) Title = ProgramTitle();  // its failure passes on: 500
  if (PageMac != Mac) {
    HelpText = HelpPage(*Title, Port, Mac);
    MacText = MacPage(*Title, Mac);
    PageMac = Mac;
  }
  return Help ? HelpText : MacText;
}
