#include "http/http_server.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "common/port.h"
#include "common/program_name.h"
#include "common/text.h"
#include "http/pages.h"

namespace {

const char* const Realm = "VoloCtl";
const char* const NoResult = "{\"result\": false}";

}  // namespace

THTTPServer::THTTPServer(int32_t Port, int32_t Timeout, const std::string& BindAddress)
    : Port(CheckedPort(Port)), Timeout(std::max(Timeout, 0)) {
  SetFreeOnTerminate(true);
  WebServer = std::make_unique<TIdHTTPServer>();
  WebServer->OnCommandGet = [this](TIdHTTPRequestInfo& RequestInfo, TIdHTTPResponseInfo& ResponseInfo) {
    OnCommandGet(RequestInfo, ResponseInfo);
  };
  WebServer->SetDefaultPort(static_cast<uint16_t>(Port));
  WebServer->SetBindAddress(BindAddress);
  WebServer->SetActive(true);
}

THTTPServer::~THTTPServer() {
  WebServer->SetActive(false);
  WebServer.reset();
}

void THTTPServer::SetCredentials(const std::string& AUserName, const std::string& APassword) {
  UserName = AUserName;
  Password = APassword;
}

void THTTPServer::SetResponse(const std::string& Text) {
  Trace("THTTPServer.SetResponse(%s);", Text);
  std::lock_guard<std::mutex> Guard(Lock);
  Response = Text;
  if (ResponseEvent) ResponseEvent->SetEvent();
}

void THTTPServer::SetMacAddress(const std::string& Text) {
  std::lock_guard<std::mutex> Guard(Lock);
  MacAddress = Text;
}

std::string THTTPServer::GetMacAddress() {
  std::lock_guard<std::mutex> Guard(Lock);
  return MacAddress;
}

void THTTPServer::Stop() {
  Trace("THTTPServer.Stop;");
  {
    std::lock_guard<std::mutex> Guard(Lock);
    Stopping = true;
    if (ResponseEvent) ResponseEvent->SetEvent();
  }
  Configured.SetEvent();  // requests waiting for the start are answered, not held
  // Last: once the idle loop sees this, the instance may delete itself at any
  // moment, so nothing of it is touched after IdleMutex is released.
  std::lock_guard<std::mutex> Guard(IdleMutex);
  Running.store(false);
  IdleWake.notify_all();
}

void THTTPServer::Execute() {
  Configured.SetEvent();
  std::unique_lock<std::mutex> Idle(IdleMutex);
  while (!Terminated() && Running.load()) {
    IdleWake.wait_for(Idle, std::chrono::milliseconds(1000));
  }
}

std::shared_ptr<TEventObject> THTTPServer::BeginCommand() {
  std::lock_guard<std::mutex> Guard(Lock);
  if (Stopping) return nullptr;
  Response.clear();
  ResponseEvent = std::make_shared<TEventObject>();
  return ResponseEvent;
}

void THTTPServer::OnCommandGet(TIdHTTPRequestInfo& RequestInfo, TIdHTTPResponseInfo& ResponseInfo) {
  // Listening begins in the constructor, but requests are served only once
  // the creator has set the credentials and OnCommand and started the thread.
  Configured.Wait();
  const std::string& URI = RequestInfo.URI;
  Trace("uri: %s", URI);

  if (!UserName.empty() && !Password.empty() && !RequestInfo.AuthExists) return SetStatus(ResponseInfo, 401);
  if (RequestInfo.AuthUsername != UserName || RequestInfo.AuthPassword != Password) {
    return SetStatus(ResponseInfo, 401);
  }

  auto Contains = [&URI](const char* Text) { return URI.find(Text) != std::string::npos; };
  if (!Contains("/scan") && !Contains("/on") && !Contains("/off") && !Contains("/mac")) {
    return SendHelpPage(ResponseInfo);
  }
  if (Contains("/mac")) return SendMacPage(ResponseInfo);
  if (!OnCommand) return;

  std::lock_guard<std::mutex> Turn(CommandTurn);
  const std::shared_ptr<TEventObject> Event = BeginCommand();
  if (!Event) return SendContent(ResponseInfo, NoResult);  // stopped: no new command
  const uint32_t WaitTime = static_cast<uint32_t>(std::min<int64_t>(int64_t{Timeout} * 1000, UINT32_MAX));
  if (Contains("/scan")) {
    Trace("OnCommandGet(%s):: Timeout: %ds", URI, Timeout);
    OnCommand("", "scan");
    Event->WaitFor(WaitTime);
  } else {
    const std::string Mac = GetTokenCount(URI, '/') > 2 ? GetToken(URI, 2, '/') : "";
    if (Mac.find('-') == std::string::npos && Mac.find(':') == std::string::npos) {
      std::lock_guard<std::mutex> Guard(Lock);
      Response = "Invalid MacAddress!";
    } else {
      Trace("OnCommandGet(%s):: Timeout: %ds", URI, Timeout);
      if (Contains("/on/")) {
        OnCommand(Mac, "on");
      } else if (Contains("/off/")) {
        OnCommand(Mac, "off");
      }
      Event->WaitFor(WaitTime);
    }
  }

  std::string Body;
  {
    std::lock_guard<std::mutex> Guard(Lock);
    Body = Response.empty() ? NoResult : Response;
  }
  SendContent(ResponseInfo, Body);
  {
    std::lock_guard<std::mutex> Guard(Lock);
    Response.clear();
  }
  OnCommand("", "close");
}

void THTTPServer::SetStatus(TIdHTTPResponseInfo& ResponseInfo, int32_t Code) {
  if (Code == 401) ResponseInfo.SetAuthRealm(Realm);
  ResponseInfo.SetResponseNo(Code);
}

void THTTPServer::SendContent(TIdHTTPResponseInfo& ResponseInfo, const std::string& Text) {
  ResponseInfo.SetContentText(Text);
  ResponseInfo.WriteContent();
}

void THTTPServer::SendHelpPage(TIdHTTPResponseInfo& ResponseInfo) {
  const std::string Mac = GetMacAddress();
  SendContent(ResponseInfo, HelpPage(ProgramTitle(), Port, Mac));
}

void THTTPServer::SendMacPage(TIdHTTPResponseInfo& ResponseInfo) {
  const std::string Mac = GetMacAddress();
  SendContent(ResponseInfo, MacPage(ProgramTitle(), Mac));
}
