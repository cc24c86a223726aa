// TCommandServer: the HTTP control server. It offers the socket commands
// (TSocketCommand: scan, the list of sockets, one socket's state, switch on,
// switch off) over HTTP, with an optional Basic authentication (realm
// "VoloCtl"), the help page and the MAC page. The routing, the pages and the
// command queue are its request handler's (http/http_request_handler.h).
//
// Each command carries its own reply (TCommandReply). The commands that name
// one socket are carried out in the order they came for that socket; those
// of different sockets, the scans and the lists side by side, at most
// kMaxRunningCommands at once, each on a thread of the command queue. At most
// kMaxWaitingPerSocket command requests wait for one socket (or for a place
// to run, without a socket), and kMaxWaitingCommands in all, each as an entry
// of the queue, not a thread; beyond that a command request is answered 503
// at once. Pages, refusals and "Invalid MacAddress!" never wait for
// commands once the server has started; before Start every request waits in
// the queue, pages too. A job given to Post takes a place in the queue as a
// command request does.
//
// Lifetime: create with new. The constructor listens at once, but requests
// wait until Start; the instance is created suspended with FreeOnTerminate
// set: configure it (SetCredentials, OnCommand, PageMac), then Start. Stop
// ends Execute at once; the instance then deletes itself: Stop has told the
// commands in progress that they are over (TCommandReply::WaitOver), the
// commands still waiting and later ones answer "{"result": false}" without
// raising a command; it waits up to kQueueEndMs for the command queue to
// end, then stops listening; the answers on their way are still written,
// each within the listener's WriteTimeout. A command still running after
// kQueueEndMs keeps its state (the request handler) alive until it ends;
// CommandsDone tells when it has.
// Delete the instance yourself only if it was never started.
//
// Thread-safety: SetCredentials, OnCommand and PageMac belong to the
// creator, before Start. The other methods may be called from any thread at
// any time while the instance lives. OnCommand is called on the command
// queue's threads, PageMac on the listener's I/O threads.
#ifndef VOLO_HTTP_COMMAND_SERVER_H_
#define VOLO_HTTP_COMMAND_SERVER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/http_request_handler.h"
#include "platform/mutex.h"
#include "platform/thread.h"

class THTTPListener;

class TCommandServer : public TThread {
 public:
  // Listens on Port of BindAddress (every IPv4 interface by default). Throws
  // std::out_of_range for a Port outside 1..65535, EIdHTTPServerError
  // (http/server/http_listener.h) when the port cannot be opened.
  explicit TCommandServer(int32_t Port, const std::string& BindAddress = "0.0.0.0");
  ~TCommandServer() override;

  // The Basic credentials that requests must carry.
  void SetCredentials(const std::string& UserName, const std::string& Password);

  // Carries out the commands; set before Start.
  TOnCommandEvent OnCommand;
  // The MAC text the pages show; set before Start.
  TPageMacEvent PageMac;

  // Runs Job on a thread of the command queue, alone, ahead of the commands
  // that wait: before Start, first of all. A job still waiting at Stop never
  // runs. False when the queue is full or the server stopping.
  bool Post(std::function<void()> Job);
  // A command without a client, in its socket's line (see
  // THTTPRequestHandler::Submit).
  bool Submit(const TSocketCommand& Command, std::shared_ptr<TCommandReply> Reply) {
    return Handler->Submit(Command, std::move(Reply));
  }

  // Ends Execute and tells the commands in progress that they are over. A started instance
  // may delete itself as soon as Stop returns: do not touch it afterwards.
  void Stop() EXCLUDES(IdleMutex);

  // Signalled when the command queue has ended after Stop: from then on
  // neither OnCommand nor a job given to Post runs. Outlives the instance.
  std::shared_ptr<TEventObject> CommandsDone() const { return Handler->QueueDone(); }

  // Command requests and jobs waiting for their turn now, not counting those
  // that run.
  std::size_t WaitingCommands() const { return Handler->WaitingCommands(); }

  // Commands carried out at once, command requests that may wait for one
  // socket, and in all.
  static constexpr std::size_t kMaxRunningCommands = 16;
  static constexpr std::size_t kMaxWaitingPerSocket = 16;
  static constexpr std::size_t kMaxWaitingCommands = 256;
  // How long the release waits for the command queue to end.
  static constexpr uint32_t kQueueEndMs = 3000;

 protected:
  // Waits, without waking, until Stop.
  void Execute() override EXCLUDES(IdleMutex);

 private:
  std::atomic<bool> Running{true};
  // Shared with the events of Listener: outlives every request handler.
  const std::shared_ptr<THTTPRequestHandler> Handler;
  std::unique_ptr<THTTPListener> Listener;

  // Set by the creator before Start.
  std::string UserName;
  std::string Password;

  TMutex IdleMutex;
  std::condition_variable IdleWake;  // Stop ends the wait
};

#endif  // VOLO_HTTP_COMMAND_SERVER_H_
