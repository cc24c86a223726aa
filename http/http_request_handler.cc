#include "http/http_request_handler.h"

#include <utility>

#include "http/authentication.h"
#include "http/job_queue.h"
#include "http/json_answer.h"
#include "http/routing.h"
#include "http/server/http_listener.h"

namespace {

const char* const kInvalidMac = "Invalid MacAddress!";
const char* const kJsonContentType = "application/json";

void SendFailure(THTTPResponse& Response, int32_t Code, const std::string& Text) {
  Response.SetResponseNo(Code);
  Response.SetContentType(kFailureContentType);
  Response.SetContentText(Text);
  Response.WriteContent();
}

void SendContent(THTTPResponse& Response, const std::string& Text) {
  Response.SetContentText(Text);
  Response.WriteContent();
}

}  // namespace

// A command's answer, written once, on whichever thread answers first.
class THTTPRequestHandler::TReply : public TCommandReply {
 public:
  TReply(std::shared_ptr<THTTPResponse> Held, TClock::time_point Arrived)
      : Held(std::move(Held)), ArrivedAt(Arrived) {}

  // The list and one state answer as JSON.
  void SetJson() {
    TMutexLock Guard(Mutex);
    Json = true;
  }

  void Answer(const std::string& Text) override {
    {
      TMutexLock Guard(Mutex);
      if (!Take()) return;
      if (Json) Held->SetContentType(kJsonContentType);
      Held->SetContentText(Text);
      Held->WriteContent();
    }
    Over();
  }

  void Fail(const std::string& Text) override {
    {
      TMutexLock Guard(Mutex);
      if (!Take()) return;
      SendFailure(*Held, 500, Text);
    }
    Over();
  }

  // Without a command: answered as Answer does, but the status is Code.
  void Refuse(int32_t Code) {
    {
      TMutexLock Guard(Mutex);
      if (!Take()) return;
      Held->SetResponseNo(Code);
      Held->WriteContent();
    }
    Over();
  }

  TClock::time_point Arrived() const override { return ArrivedAt; }

  bool Withdrawn() const override {
    TMutexLock Guard(Mutex);
    return Gone;
  }

  // The client has gone: nothing is answered from now on.
  void Withdraw() {
    {
      TMutexLock Guard(Mutex);
      Gone = true;
    }
    Over();
  }

  // The server stops: the command is over for it.
  void Release() { Over(); }

  // The deferred answer, for the handling before Configure.
  THTTPResponse& Response() { return *Held; }

 private:
  // True once, for the first answer, unless the client has gone.
  bool Take() REQUIRES(Mutex) {
    if (Answered || Gone) return false;
    Answered = true;
    return true;
  }

  const std::shared_ptr<THTTPResponse> Held;
  const TClock::time_point ArrivedAt;

  mutable TMutex Mutex;
  bool Json GUARDED_BY(Mutex) = false;
  bool Answered GUARDED_BY(Mutex) = false;
  bool Gone GUARDED_BY(Mutex) = false;
};

THTTPRequestHandler::THTTPRequestHandler(int32_t Port, const TJobQueue::TLimits& Limits)
    : Jobs(std::make_shared<TJobQueue>(Limits)), Pages(Port) {}

void THTTPRequestHandler::Configure(const std::string& UserName, const std::string& Password,
                                    TOnCommandEvent OnCommand, TPageMacEvent PageMac) {
  this->UserName = UserName;
  this->Password = Password;
  this->OnCommand = std::move(OnCommand);
  this->PageMac = std::move(PageMac);
  Configured.store(true);
  Jobs->Open();
}

bool THTTPRequestHandler::Post(std::function<void()> Job) {
  return Jobs->PushFirst([Self = shared_from_this(), Job = std::move(Job)] {
           if (!Self->IsStopping()) Job();
         }) != 0;
}

bool THTTPRequestHandler::Submit(const TSocketCommand& Command, std::shared_ptr<TCommandReply> Reply) {
  return Jobs->Push(LineOf(Command), Command.IsRead(), [Self = shared_from_this(), Command, Reply] {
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
  std::set<std::shared_ptr<TReply>> Running;
  {
    TMutexLock Guard(Lock);
    Stopping = true;
    Running = InProgress;
  }
  for (const std::shared_ptr<TReply>& Reply : Running) Reply->Release();
  // Requests that wait for the start are answered, not held.
  Jobs->Open();
  Jobs->Close();
}

std::shared_ptr<TEventObject> THTTPRequestHandler::QueueDone() const { return Jobs->Done(); }

void THTTPRequestHandler::Route(THTTPRequest& Request, THTTPResponse& Response) {
  if (!Configured.load()) {
    // Served in turn once the credentials are there; a command in its line.
    const std::optional<TSocketCommand> Command = CommandOf(Request.URI);
    return Queue(Response, LineOf(Command), !Command || Command->IsRead(),
                 [Self = shared_from_this(), Request](const std::shared_ptr<TReply>& Reply) {
                   Self->ServeEarly(Request, Reply);
                 });
  }
  if (!AnswerAtOnce(Request, Response)) QueueCommand(Request, Response);
}

void THTTPRequestHandler::QueueCommand(const THTTPRequest& Request, THTTPResponse& Response) {
  const std::optional<TSocketCommand> Command = CommandOf(Request.URI);
  Queue(Response, LineOf(Command), !Command || Command->IsRead(),
        [Self = shared_from_this(), Command](const std::shared_ptr<TReply>& Reply) { Self->RunCommand(Command, Reply); });
}

void THTTPRequestHandler::Queue(THTTPResponse& Response, const std::string& Line, bool Read,
                                std::function<void(const std::shared_ptr<TReply>&)> Job) {
  std::shared_ptr<THTTPResponse> Held = Response.Defer();
  if (!Held) return SendFailure(Response, 503, "");
  auto Reply = std::make_shared<TReply>(std::move(Held), TClock::now());
  // The job's id, known once it is queued; the client's end comes on this
  // thread, so never before.
  auto Id = std::make_shared<uint64_t>(0);
  // The listener finds out whether the client has gone or only ended its
  // sending side. The answer holds this event: it holds the reply weakly.
  Response.SetOnClientEnd(
      [Jobs = std::weak_ptr<TJobQueue>(Jobs), Weak = std::weak_ptr<TReply>(Reply), Id](bool Gone) {
        // A client that only ended its sending side still reads: its
        // command goes on, waiting or started.
        if (!Gone) return;
        const std::shared_ptr<TReply> Reply = Weak.lock();
        if (!Reply) return;
        // Still waiting: dropped, never carried out.
        const std::shared_ptr<TJobQueue> Queue = Jobs.lock();
        if (Queue && Queue->Remove(*Id)) return Reply->Response().Disconnect();
        Reply->Withdraw();
      });
  *Id = Jobs->Push(Line, Read, [Job = std::move(Job), Reply] { Job(Reply); });
  if (*Id != 0) return;
  Response.SetOnClientEnd(nullptr);
  if (IsStopping()) return Reply->Answer(ResultAnswer(false));  // stopping: no new command
  Reply->Refuse(503);
}

void THTTPRequestHandler::ServeEarly(const THTTPRequest& Request, const std::shared_ptr<TReply>& Reply) {
  // Stopped before the start: nothing is served without the credentials.
  if (!Configured.load()) return Reply->Refuse(503);
  if (AnswerAtOnce(Request, Reply->Response())) return Reply->Response().WriteContent();
  RunCommand(CommandOf(Request.URI), Reply);
}

bool THTTPRequestHandler::AnswerAtOnce(const THTTPRequest& Request, THTTPResponse& Response) {
  if (!IsAuthorized(Request, UserName, Password)) {
    AskForCredentials(Response);
    return true;
  }
  switch (RouteOf(Request.URI, static_cast<bool>(OnCommand))) {
    case TRoute::kHelpPage:
      SendContent(Response, Pages.HelpPageFor(CurrentPageMac()));
      return true;
    case TRoute::kMacPage:
      SendContent(Response, Pages.MacPageFor(CurrentPageMac()));
      return true;
    case TRoute::kInvalidMac:
      SendContent(Response, kInvalidMac);
      return true;
    case TRoute::kNothing:
      return true;
    case TRoute::kCommand:
      break;
  }
  return false;
}

void THTTPRequestHandler::RunCommand(std::optional<TSocketCommand> Command, const std::shared_ptr<TReply>& Reply) {
  // The routes of their own answer as JSON should; a failure is still text.
  if (Command && (Command->Kind == TSocketCommand::kSockets || Command->Kind == TSocketCommand::kState)) {
    Reply->SetJson();
  }
  {
    TMutexLock Guard(Lock);
    // Stopped: no new command, and nothing for a client that has gone.
    if (Stopping || !Command || Reply->Withdrawn()) Command.reset();
    if (Command) InProgress.insert(Reply);
  }
  if (Command) {
    try {
      OnCommand(*Command, Reply);
    } catch (const std::exception& Error) {
      Reply->Fail(Error.what());
    }
    TMutexLock Guard(Lock);
    InProgress.erase(Reply);
  }
  Reply->Answer(ResultAnswer(false));  // nothing when answered or gone
}

std::string THTTPRequestHandler::CurrentPageMac() const { return PageMac ? PageMac() : std::string(); }
