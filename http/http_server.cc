#include "http/http_server.h"

#include <algorithm>
#include <chrono>

#include "common/port.h"

THTTPServer::THTTPServer(int32_t Port, int32_t Timeout, const std::string& BindAddress)
    : Handler(std::make_shared<THTTPRequestHandler>(CheckedPort(Port), Timeout)), Port(Port) {
  SetFreeOnTerminate(true);
  WebServer = std::make_unique<TIdHTTPServer>();
  // The events hold the handler, so that it outlives every request.
  WebServer->OnCommandRoute = [Handler = Handler](TIdHTTPRequestInfo& RequestInfo, TIdHTTPResponseInfo& ResponseInfo) {
    return Handler->Route(RequestInfo, ResponseInfo);
  };
  WebServer->OnCommandGet = [Handler = Handler](TIdHTTPRequestInfo& RequestInfo, TIdHTTPResponseInfo& ResponseInfo) {
    Handler->OnCommandGet(RequestInfo, ResponseInfo);
  };
  TIdHTTPServerLimits Limits;
  // Handler threads serve command requests only: the one in progress and those waiting.
  Limits.MaxHandlerThreads = 1 + MaxWaitingCommands;
  WebServer->SetLimits(Limits);
  WebServer->SetDefaultPort(static_cast<uint16_t>(Port));
  WebServer->SetBindAddress(BindAddress);
  WebServer->SetActive(true);
}

THTTPServer::~THTTPServer() {
  Handler->Stop();  // requests still waiting for the start are answered
  WebServer->SetActive(false);
  WebServer.reset();
}

void THTTPServer::SetCredentials(const std::string& AUserName, const std::string& APassword) {
  UserName = AUserName;
  Password = APassword;
}

void THTTPServer::SetResponse(const std::string& Text) { Handler->SetResponse(Text); }

void THTTPServer::SetMacAddress(const std::string& Text) { Handler->SetMacAddress(Text); }

std::string THTTPServer::GetMacAddress() { return Handler->GetMacAddress(); }

void THTTPServer::Stop() {
  Handler->Stop();
  // Last: once the idle loop sees this, the instance may delete itself at any
  // moment, so nothing of it is touched after IdleMutex is released.
  std::lock_guard<std::mutex> Guard(IdleMutex);
  Running.store(false);
  IdleWake.notify_all();
}

void THTTPServer::Execute() {
  Handler->Configure(UserName, Password, OnCommand);
  std::unique_lock<std::mutex> Idle(IdleMutex);
  while (!Terminated() && Running.load()) {
    IdleWake.wait_for(Idle, std::chrono::milliseconds(1000));
  }
}
