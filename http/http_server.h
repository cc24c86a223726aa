// THTTPServer: the HTTP control server. It offers the socket commands
// "scan", "on", "off", "sockets" and "state" over HTTP, with an optional Basic authentication
// (realm "VoloCtl"), the help page and the MAC page. The routing, the pages
// and the command slot are its request handler's (http/http_request_handler.h).
//
// Commands are carried out one at a time, in the order they came, on a
// thread of their own (the request handler's command queue). At most
// MaxWaitingCommands command requests wait for their turn beside the one in
// progress, each as an entry of the queue, not a thread; beyond that a
// command request is answered 503 at once. Pages, refusals and "Invalid
// MacAddress!" never wait for commands once the server has started; before
// Start every request waits in the queue, pages too. A job given to Post
// takes a place in the queue as a command request does.
//
// Lifetime: create with new. The constructor listens at once and starts the
// command thread, but requests wait until Start; the instance is created
// suspended with FreeOnTerminate set: configure it (SetCredentials,
// OnCommand), then Start. Stop ends Execute at once; the instance then
// deletes itself: Stop has released the command in progress, the commands
// still waiting and later ones answer "{"result": false}" without raising a
// command; it waits up to kCommandsEndMs for the command thread to end, then
// stops listening; the answers on their way are still written, each within
// the component's WriteTimeout. No request runs on a handler thread of the
// component (each is answered or deferred on its I/O thread), so no handler
// outlives the instance and the component's DrainTimeout never holds it up.
// A command still running after kCommandsEndMs keeps its state (the request
// handler) alive until it ends; CommandsDone tells when it has. Delete the
// instance yourself only if it was never started.
//
// Thread-safety: SetCredentials and OnCommand belong to the creator, before
// Start. The other methods may be called from any thread at any time while
// the instance lives. OnCommand is called on the command thread only.
#ifndef VOLO_HTTP_HTTP_SERVER_H_
#define VOLO_HTTP_HTTP_SERVER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "http/http_request_handler.h"
#include "platform/thread.h"

class TIdHTTPServer;

class THTTPServer : public TThread {
 public:
  // Listens on Port of BindAddress (every IPv4 interface by default). Throws
  // std::out_of_range for a Port outside 1..65535, EIdHTTPServerError
  // (http/server/http_component.h) when the port cannot be opened. A
  // negative Timeout counts as 0.
  THTTPServer(int32_t Port, int32_t Timeout, const std::string& BindAddress = "0.0.0.0");
  ~THTTPServer() override;

  // The Basic credentials that requests must carry.
  void SetCredentials(const std::string& UserName, const std::string& Password);

  // Receives the commands; set before Start.
  TOnCommandEvent OnCommand;

  // Hands the result text to the command request in progress (or stores it
  // for the next one to clear).
  void SetResponse(const std::string& Text);
  // The command in progress failed: it is answered 500 with Text.
  void SetFailure(const std::string& Text);

  // Runs Job on the command thread, ahead of the commands that wait: before
  // Start, first of all. A job still waiting at Stop never runs. False when
  // the queue is full or the server stopping.
  bool Post(std::function<void()> Job);

  // The command in progress: when its request came, and whether its client
  // has gone, so that it is not carried out any further. For OnCommand.
  std::chrono::steady_clock::time_point CommandArrived() { return Handler->CommandArrived(); }
  bool CommandWithdrawn() { return Handler->CommandWithdrawn(); }

  // The MAC text of the last socket a scan reported; empty until then.
  void SetMacAddress(const std::string& Text);
  std::string GetMacAddress();

  // Ends Execute and releases a waiting command request. A started instance
  // may delete itself as soon as Stop returns: do not touch it afterwards.
  void Stop();

  // Signalled when the command thread has ended after Stop: from then on
  // neither OnCommand nor a job given to Post runs. Outlives the instance.
  std::shared_ptr<TEventObject> CommandsDone() const { return Handler->QueueDone(); }

  // Command requests that may wait for their turn.
  static constexpr int32_t MaxWaitingCommands = 16;
  // How long the release waits for the command thread to end.
  static constexpr uint32_t kCommandsEndMs = 3000;

 protected:
  // Waits, without waking, until Stop.
  void Execute() override;

 private:
  std::atomic<bool> Running{true};
  // Shared with the events of WebServer: outlives every request handler.
  const std::shared_ptr<THTTPRequestHandler> Handler;
  std::unique_ptr<TIdHTTPServer> WebServer;

  // Set by the creator before Start.
  std::string UserName;
  std::string Password;

  std::mutex IdleMutex;
  std::condition_variable IdleWake;  // Stop ends the wait
};

#endif  // VOLO_HTTP_HTTP_SERVER_H_
