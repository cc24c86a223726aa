#include "http/command_server.h"

#include <algorithm>
#include <chrono>

#include "common/port.h"
#include "http/server/http_listener.h"

TCommandServer::TCommandServer(int32_t Port, const std::string& BindAddress)
    : Handler(std::make_shared<THTTPRequestHandler>(
          CheckedPort(Port), TJobQueue::TLimits{kMaxRunningCommands, kMaxWaitingPerSocket, kMaxWaitingCommands})) {
  SetFreeOnTerminate(true);
  Listener = std::make_unique<THTTPListener>();
  // The event holds the handler, so that it outlives every request.
  Listener->OnRequest = [Handler = Handler](THTTPRequest& Request, THTTPResponse& Response) {
    Handler->Route(Request, Response);
  };
  Listener->SetDefaultPort(static_cast<uint16_t>(Port));
  Listener->SetBindAddress(BindAddress);
  try {
    Listener->SetActive(true);
  } catch (...) {
    Handler->Stop();  // the command queue ends
    throw;
  }
}

TCommandServer::~TCommandServer() {
  Handler->Stop();  // requests still waiting for the start are answered
  // Their answers are posted to the connections before listening stops.
  Handler->QueueDone()->WaitFor(kQueueEndMs);
  Listener->SetActive(false);
  Listener.reset();
}

void TCommandServer::SetCredentials(const std::string& UserName, const std::string& Password) {
  this->UserName = UserName;
  this->Password = Password;
}

bool TCommandServer::Post(std::function<void()> Job) { return Handler->Post(std::move(Job)); }

void TCommandServer::Stop() {
  Handler->Stop();
  // Last: once the idle loop sees this, the instance may delete itself at any
  // moment, so nothing of it is touched after IdleMutex is released.
  TMutexLock Guard(IdleMutex);
  Running.store(false);
  IdleWake.notify_all();
}

void TCommandServer::Execute() {
  Handler->Configure(UserName, Password, OnCommand, PageMac);
  TMutexLock Idle(IdleMutex);
  // No timed wake-up: a server at rest costs no CPU.
  IdleMutex.Wait(IdleWake, [this] { return !Running.load(); });
}
