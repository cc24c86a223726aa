#include "http/http_request_handler.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>

#include "common/program_name.h"
#include "common/text.h"
#include "http/command_queue.h"
#include "http/pages.h"
#include "http/server/http_component.h"
#include "platform/mutex.h"

namespace {

const char* const Realm = "VoloCtl";
const char* const NoResult = "{\"result\": false}";
const char* const InvalidMac = "Invalid MacAddress!";
const char* const FailureContentType = "text/plain; charset=utf-8";
const char* const JsonContentType = "application/json";
const char* const SocketsPath = "/sockets";
constexpr std::string_view StatePrefix = "/state/";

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

namespace {

// The command of a URI that has passed the routing's checks; none when it
// names none.
std::optional<TSocketCommand> CommandOf(const std::string& URI) {
  if (Contains(URI, "/scan")) return TSocketCommand{TSocketCommand::ckScan, ""};
  if (Contains(URI, "/on/")) return TSocketCommand{TSocketCommand::ckOn, MacOf(URI)};
  if (Contains(URI, "/off/")) return TSocketCommand{TSocketCommand::ckOff, MacOf(URI)};
  if (IsSocketsRoute(URI)) return TSocketCommand{TSocketCommand::ckSockets, ""};
  if (IsStateRoute(URI)) return TSocketCommand{TSocketCommand::ckState, StateMacOf(URI)};
  return std::nullopt;
}

// The line of a command's socket: the MAC text's hexadecimal digits in upper
// case, so that every written form of one address names one line.
std::string LineOf(const std::optional<TSocketCommand>& Command) {
  std::string Line;
  if (!Command) return Line;
  for (const char C : Command->MacAddress) {
    if (std::isxdigit(static_cast<unsigned char>(C)) != 0) Line += static_cast<char>(std::toupper(C));
  }
  return Line;
}

}  // namespace

// A command's answer, written once, on whichever thread answers first.
class THTTPRequestHandler::TReply : public TCommandReply {
 public:
  TReply(std::shared_ptr<TIdHTTPResponseInfo> AHeld, TClock::time_point AArrived)
      : Held(std::move(AHeld)), FArrived(AArrived) {}

  // The list and one state answer as JSON.
  void SetJson() {
    TMutexLock Guard(Mutex);
    Json = true;
  }

  void Answer(const std::string& Text) override {
    TMutexLock Guard(Mutex);
    if (!Take()) return;
    if (Json) Held->SetContentType(JsonContentType);
    Held->SetContentText(Text);
    Held->WriteContent();
  }

  void Fail(const std::string& Text) override {
    TMutexLock Guard(Mutex);
    if (Take()) SendFailure(*Held, 500, Text);
  }

  // Without a command: answered as Answer does, but the status is Code.
  void Refuse(int32_t Code) {
    TMutexLock Guard(Mutex);
    if (!Take()) return;
    Held->SetResponseNo(Code);
    Held->WriteContent();
  }

  TClock::time_point Arrived() const override { return FArrived; }

  bool Withdrawn() const override {
    TMutexLock Guard(Mutex);
    return Gone;
  }

  bool WaitOver(uint32_t Milliseconds) override { return Over.WaitFor(Milliseconds) == TWaitResult::wrSignaled; }

  // The client has gone: nothing is answered from now on.
  void Withdraw() {
    {
      TMutexLock Guard(Mutex);
      Gone = true;
    }
    Over.SetEvent();
  }

  // The server stops: the command is over for it.
  void Release() { Over.SetEvent(); }

  // The deferred answer, for the handling before Configure.
  TIdHTTPResponseInfo& Response() { return *Held; }

 private:
  // True once, for the first answer, unless the client has gone.
  bool Take() REQUIRES(Mutex) {
    if (Answered || Gone) return false;
    Answered = true;
    Over.SetEvent();
    return true;
  }

  const std::shared_ptr<TIdHTTPResponseInfo> Held;
  const TClock::time_point FArrived;
  TEventObject Over{TEventReset::erManual};

  mutable TMutex Mutex;
  bool Json GUARDED_BY(Mutex) = false;
  bool Answered GUARDED_BY(Mutex) = false;
  bool Gone GUARDED_BY(Mutex) = false;
};

THTTPRequestHandler::THTTPRequestHandler(int32_t Port, const TCommandQueue::TLimits& Limits)
    : Port(Port), Commands(std::make_shared<TCommandQueue>(Limits)) {}

void THTTPRequestHandler::Configure(const std::string& AUserName, const std::string& APassword,
                                    TOnCommandEvent AOnCommand, TPageMacEvent APageMac) {
  UserName = AUserName;
  Password = APassword;
  OnCommand = std::move(AOnCommand);
  PageMac = std::move(APageMac);
  Configured.store(true);
  Commands->Open();
}

bool THTTPRequestHandler::Post(std::function<void()> Job) {
  return Commands->PushFirst([Self = shared_from_this(), Job = std::move(Job)] {
           if (!Self->IsStopping()) Job();
         }) != 0;
}

bool THTTPRequestHandler::Submit(const TSocketCommand& Command, std::shared_ptr<TCommandReply> Reply) {
  return Commands->Push(LineOf(Command), Command.IsRead(), [Self = shared_from_this(), Command, Reply] {
           if (Self->IsStopping()) return;
           try {
             Self->OnCommand(Command, Reply);
           } catch (const std::exception& Error) {
             Reply->Fail(Error.what());
           }
         }) != 0;
}

bool THTTPRequestHandler::IsStopping() {
  TMutexLock Guard(Lock);
  return Stopping;
}

void THTTPRequestHandler::Stop() {
  Trace("THTTPServer.Stop;");
  std::set<std::shared_ptr<TReply>> Running;
  {
    TMutexLock Guard(Lock);
    Stopping = true;
    Running = InProgress;
  }
  for (const std::shared_ptr<TReply>& Reply : Running) Reply->Release();
  // Requests that wait for the start are answered, not held.
  Commands->Open();
  Commands->Close();
}

std::shared_ptr<TEventObject> THTTPRequestHandler::QueueDone() const { return Commands->Done(); }

bool THTTPRequestHandler::Route(TIdHTTPRequestInfo& RequestInfo, TIdHTTPResponseInfo& ResponseInfo) {
  if (!Configured.load()) {
    // Served in turn once the credentials are there; a command in its line.
    const std::optional<TSocketCommand> Command = CommandOf(RequestInfo.URI);
    Queue(ResponseInfo, LineOf(Command), !Command || Command->IsRead(),
          [Self = shared_from_this(), RequestInfo](const std::shared_ptr<TReply>& Reply) {
            Self->ServeEarly(RequestInfo, Reply);
          });
    return false;
  }
  if (Answer(RequestInfo, ResponseInfo)) QueueCommand(RequestInfo, ResponseInfo);
  return false;
}

void THTTPRequestHandler::QueueCommand(const TIdHTTPRequestInfo& RequestInfo, TIdHTTPResponseInfo& ResponseInfo) {
  const std::optional<TSocketCommand> Command = CommandOf(RequestInfo.URI);
  Queue(ResponseInfo, LineOf(Command), !Command || Command->IsRead(),
        [Self = shared_from_this(), Command](const std::shared_ptr<TReply>& Reply) { Self->RunCommand(Command, Reply); });
}

void THTTPRequestHandler::Queue(TIdHTTPResponseInfo& ResponseInfo, const std::string& Line, bool Read,
                                std::function<void(const std::shared_ptr<TReply>&)> Job) {
  std::shared_ptr<TIdHTTPResponseInfo> Held = ResponseInfo.Defer();
  if (!Held) return SendFailure(ResponseInfo, 503, "");
  auto Reply = std::make_shared<TReply>(std::move(Held), TClock::now());
  // The job's id, known once it is queued; the client's end comes on this
  // thread, so never before.
  auto Id = std::make_shared<uint64_t>(0);
  // The component finds out whether the client has gone or only ended its
  // sending side. The answer holds this event: it holds the reply weakly.
  ResponseInfo.SetOnClientEnd(
      [Commands = std::weak_ptr<TCommandQueue>(Commands), Weak = std::weak_ptr<TReply>(Reply), Id](bool Gone) {
        // A client that only ended its sending side still reads: its
        // command goes on, waiting or started.
        if (!Gone) return;
        const std::shared_ptr<TReply> Reply = Weak.lock();
        if (!Reply) return;
        // Still waiting: dropped, never carried out.
        const std::shared_ptr<TCommandQueue> Queue = Commands.lock();
        if (Queue && Queue->Remove(*Id)) return Reply->Response().Disconnect();
        Reply->Withdraw();
      });
  *Id = Commands->Push(Line, Read, [Job = std::move(Job), Reply] { Job(Reply); });
  if (*Id != 0) return;
  ResponseInfo.SetOnClientEnd(nullptr);
  if (IsStopping()) return Reply->Answer(NoResult);  // stopping: no new command
  Reply->Refuse(503);
}

void THTTPRequestHandler::ServeEarly(const TIdHTTPRequestInfo& RequestInfo, const std::shared_ptr<TReply>& Reply) {
  // Stopped before the start: nothing is served without the credentials.
  if (!Configured.load()) return Reply->Refuse(503);
  if (!Answer(RequestInfo, Reply->Response())) return Reply->Response().WriteContent();
  RunCommand(CommandOf(RequestInfo.URI), Reply);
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

void THTTPRequestHandler::RunCommand(std::optional<TSocketCommand> Command, const std::shared_ptr<TReply>& Reply) {
  // The routes of their own answer as JSON should; a failure is still text.
  if (Command && (Command->Kind == TSocketCommand::ckSockets || Command->Kind == TSocketCommand::ckState)) {
    Reply->SetJson();
  }
  {
    TMutexLock Guard(Lock);
    // Stopped: no new command, and nothing for a client that has gone.
    if (Stopping || !Command || Reply->Withdrawn()) Command.reset();
    if (Command) InProgress.insert(Reply);
  }
  if (Command) {
    Trace("OnCommandGet(%d, %s)", static_cast<int32_t>(Command->Kind), Command->MacAddress);
    try {
      OnCommand(*Command, Reply);
    } catch (const std::exception& Error) {
      Reply->Fail(Error.what());
    }
    TMutexLock Guard(Lock);
    InProgress.erase(Reply);
  }
  Reply->Answer(NoResult);  // nothing when answered or gone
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
  const std::string Mac = PageMac ? PageMac() : std::string();
  TMutexLock Guard(PageLock);
  if (!Title) Title = ProgramTitle();  // its failure passes on: 500
  if (PageMacText != Mac) {
    HelpText = HelpPage(*Title, Port, Mac);
    MacText = MacPage(*Title, Mac);
    PageMacText = Mac;
  }
  return Help ? HelpText : MacText;
}
