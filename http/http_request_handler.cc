#include "http/http_request_handler.h"

#include <algorithm>

#include "common/program_name.h"
#include "common/text.h"
#include "http/pages.h"

namespace {

const char* const Realm = "VoloCtl";
const char* const NoResult = "{\"result\": false}";
const char* const InvalidMac = "Invalid MacAddress!";

bool Contains(const std::string& URI, const char* Text) { return URI.find(Text) != std::string::npos; }

// The MAC text of a switch URI: its third "/"-separated piece.
std::string MacOf(const std::string& URI) { return GetTokenCount(URI, '/') > 2 ? GetToken(URI, 2, '/') : ""; }

bool IsMacText(const std::string& Mac) {
  return Mac.find('-') != std::string::npos || Mac.find(':') != std::string::npos;
}

}  // namespace

THTTPRequestHandler::THTTPRequestHandler(int32_t Port, int32_t Timeout) : Port(Port), Timeout(std::max(Timeout, 0)) {}

void THTTPRequestHandler::Configure(const std::string& AUserName, const std::string& APassword,
                                    TOnCommandEvent AOnCommand) {
  UserName = AUserName;
  Password = APassword;
  OnCommand = std::move(AOnCommand);
  Configured.store(true);
  Ready.SetEvent();
}

bool THTTPRequestHandler::WaitConfigured() {
  Ready.Wait();
  return Configured.load();
}

void THTTPRequestHandler::SetResponse(const std::string& Text) {
  Trace("THTTPServer.SetResponse(%s);", Text);
  std::lock_guard<std::mutex> Guard(Lock);
  Response = Text;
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

void THTTPRequestHandler::Stop() {
  Trace("THTTPServer.Stop;");
  {
    std::lock_guard<std::mutex> Guard(Lock);
    Stopping = true;
    if (ResponseEvent) ResponseEvent->SetEvent();
  }
  Ready.SetEvent();  // requests waiting for the start are answered, not held
}

bool THTTPRequestHandler::Route(TIdHTTPRequestInfo& RequestInfo, TIdHTTPResponseInfo& ResponseInfo) {
  // Before Configure a handler thread waits for it.
  if (!Configured.load()) return true;
  return Answer(RequestInfo, ResponseInfo);
}

bool THTTPRequestHandler::Answer(TIdHTTPRequestInfo& RequestInfo, TIdHTTPResponseInfo& ResponseInfo) {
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
    SendHelpPage(ResponseInfo);
    return false;
  }
  if (Contains(URI, "/mac")) {
    SendMacPage(ResponseInfo);
    return false;
  }
  if (!OnCommand) return false;
  // Answered now; its "close" follows in turn, on a handler thread.
  if (!Contains(URI, "/scan") && !IsMacText(MacOf(URI))) SendContent(ResponseInfo, InvalidMac);
  return true;
}

std::shared_ptr<TEventObject> THTTPRequestHandler::BeginCommand() {
  std::lock_guard<std::mutex> Guard(Lock);
  if (Stopping) return nullptr;
  Response.clear();
  ResponseEvent = std::make_shared<TEventObject>();
  return ResponseEvent;
}

void THTTPRequestHandler::OnCommandGet(TIdHTTPRequestInfo& RequestInfo, TIdHTTPResponseInfo& ResponseInfo) {
  // Listening begins before the creator has set the credentials and
  // OnCommand; requests are served only from then on.
  // Stopped before that: nothing is served without the credentials.
  if (!WaitConfigured()) return ResponseInfo.SetResponseNo(503);
  if (!Answer(RequestInfo, ResponseInfo)) return;
  const std::string& URI = RequestInfo.URI;

  std::lock_guard<std::mutex> Turn(CommandTurn);
  const bool InvalidMacAnswered = ResponseInfo.HeaderHasBeenWritten();
  // A client that has given up before its turn gets nothing carried out.
  if (!InvalidMacAnswered && ResponseInfo.ClientClosed()) return ResponseInfo.Disconnect();
  const std::shared_ptr<TEventObject> Event = BeginCommand();
  if (!Event) return SendContent(ResponseInfo, NoResult);  // stopped: no new command
  if (!InvalidMacAnswered) {
    const uint32_t WaitTime = static_cast<uint32_t>(std::min<int64_t>(int64_t{Timeout} * 1000, UINT32_MAX));
    Trace("OnCommandGet(%s):: Timeout: %ds", URI, Timeout);
    if (Contains(URI, "/scan")) {
      OnCommand("", "scan");
    } else if (Contains(URI, "/on/")) {
      OnCommand(MacOf(URI), "on");
    } else if (Contains(URI, "/off/")) {
      OnCommand(MacOf(URI), "off");
    }
    Event->WaitFor(WaitTime);
    std::string Body;
    {
      std::lock_guard<std::mutex> Guard(Lock);
      Body = Response.empty() ? NoResult : Response;
    }
    SendContent(ResponseInfo, Body);
  }
  {
    std::lock_guard<std::mutex> Guard(Lock);
    Response.clear();
  }
  OnCommand("", "close");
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
