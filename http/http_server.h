// THTTPServer: the HTTP control server. It offers the socket commands
// "scan", "on" and "off" over HTTP, with an optional Basic authentication
// (realm "VoloCtl"), the help page and the MAC page. The routing, the pages
// and the command slot are its request handler's (http/http_request_handler.h).
//
// At most MaxWaitingCommands command requests wait for their turn beside the
// one in progress; beyond that a command request is answered 503 at once.
// Pages, refusals and "Invalid MacAddress!" never wait for commands.
//
// Lifetime: create with new. The constructor listens at once, but requests
// wait until Start; the instance is created suspended with FreeOnTerminate
// set: configure it (SetCredentials, OnCommand), then Start. Stop (or
// Terminate) ends Execute within a second; the instance then deletes itself,
// which stops listening, lets no new request handler start and waits a few
// seconds for those still running (Stop releases a waiting command request at
// once, and command requests that arrive after Stop answer "{"result": false}"
// without raising a command). A handler still running after that keeps its
// state (the request handler) alive until it ends. Delete the instance
// yourself only if it was never started.
//
// Thread-safety: SetCredentials and OnCommand belong to the creator, before
// Start. SetResponse, SetMacAddress, GetMacAddress, Stop and GetPort may be
// called from any thread at any time while the instance lives. OnCommand is
// called on the request threads, never for two commands at once.
#ifndef VOLO_HTTP_HTTP_SERVER_H_
#define VOLO_HTTP_HTTP_SERVER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "http/http_request_handler.h"
#include "platform/http_component.h"
#include "platform/thread.h"

class THTTPServer : public TThread {
 public:
  // Listens on Port of BindAddress (every IPv4 interface by default). Throws
  // std::out_of_range for a Port outside 1..65535, EIdHTTPServerError when
  // the port cannot be opened. A negative Timeout counts as 0.
  THTTPServer(int32_t Port, int32_t Timeout, const std::string& BindAddress = "0.0.0.0");
  ~THTTPServer() override;

  // The Basic credentials that requests must carry.
  void SetCredentials(const std::string& UserName, const std::string& Password);

  // Receives the commands; set before Start.
  TOnCommandEvent OnCommand;

  // Hands the result text to the command request in progress (or stores it
  // for the next one to clear).
  void SetResponse(const std::string& Text);

  // The MAC text of the last socket a scan reported; empty until then.
  void SetMacAddress(const std::string& Text);
  std::string GetMacAddress();

  // Ends Execute and releases a waiting command request. A started instance
  // may delete itself as soon as Stop returns: do not touch it afterwards.
  void Stop();

  int32_t GetPort() const { return Port; }

  // Command requests that may wait for their turn.
  static constexpr int32_t MaxWaitingCommands = 16;

 protected:
  // Idles in 1000 ms steps while running.
  void Execute() override;

 private:
  std::atomic<bool> Running{true};
  // Shared with the events of WebServer: outlives every request handler.
  const std::shared_ptr<THTTPRequestHandler> Handler;
  std::unique_ptr<TIdHTTPServer> WebServer;

  // Constant after construction.
  int32_t Port;

  // Set by the creator before Start.
  std::string UserName;
  std::string Password;

  std::mutex IdleMutex;
  std::condition_variable IdleWake;  // Stop cuts the idle step short
};

#endif  // VOLO_HTTP_HTTP_SERVER_H_
