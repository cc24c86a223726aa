#include "http/http_server.h"

#include <algorithm>
#include <chrono>

#include "common/port.h"
#include "http/server/http_component.h"

THTTPServer::THTTPServer(int32_t Port, const std::string& BindAddress)
    : Handler(std::make_shared<THTTPRequestHandler>(
          CheckedPort(Port), TCommandQueue::TLimits{MaxRunningCommands, MaxWaitingPerSocket, MaxWaitingCommands})) {
  SetFreeOnTerminate(true);
  WebServer = std::make_unique<TIdHTTPServer>();
  // The event holds the handler, so that it outlives every request.
  WebServer->OnCommandRoute = [Handler = Handler](TIdHTTPRequestInfo& RequestInfo, TIdHTTPResponseInfo& ResponseInfo) {
    Handler->Route(RequestInfo, ResponseInfo);
  };
  WebServer->SetDefaultPort(static_cast<uint16_t>(Port));
  WebServer->SetBindAddress(BindAddress);
  try {
    WebServer->SetActive(true);
  } catch (...) {
    Handler->Stop();  // the command queue ends
    throw;
  }
}

THTTPServer::~THTTPServer() {
  Handler->Stop();  // requests still waiting for the start are answered
  // Their answers are posted to the connections before listening stops.
  Handler->QueueDone()->WaitFor(kCommandsEndMs);
  WebServer->SetActive(false);
  WebServer.reset();
}

void THTTPServer::SetCredentials(const std::string& AUserName, const std::string& APassword) {
  UserName = AUserName;
  Password = APassword;
}

bool THTTPServer::Post(std::function<void()> Job) { return Handler->Post(std::move(Job)); }

void THTTPServer::Stop() {
  Handler->Stop();
  // Last: once the idle loop sees this, the instance may delete itself at any
  // moment, so nothing of it is touched after IdleMutex is released.
  TMutexLock Guard(IdleMutex);
  Running.store(false);
  IdleWake.notify_all();
}

void THTTPServer::Execute() {
  Handler->Configure(UserName, Password, OnCommand, PageMac);
  TMutexLock Idle(IdleMutex);
  // No timed wake-up: a server at rest costs no CPU.
  IdleMutex.Wait(IdleWake, [this] { return !Running.load(); });
}
