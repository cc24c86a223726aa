// THTTPRequestHandler: the request handling of the HTTP control server
// (THTTPServer): credentials, routing, the pages, the command queue and the
// pending-command slot.
//
// Routing of a request's URI (its path without the query), in this order:
//   - wrong or missing credentials: 401;
//   - none of "/scan", "/on", "/off", "/mac" in it: the help page, but for
//     the two routes matched by their exact paths, "/sockets" (the command
//     "sockets") and "/state/M" with one piece M (the command (M, "state"),
//     "Invalid MacAddress!" at once unless M is six hexadecimal pairs joined
//     by "-" or ":"); with OnCommand not set, an empty 200;
//   - "/mac" in it: the MAC page;
//   - OnCommand not set: an empty 200;
//   - "/scan" in it: a scan command;
//   - else the MAC text M, the third "/"-separated piece: without "-" and
//     ":" the answer is "Invalid MacAddress!" at once; else "/on/" in it
//     makes the command (M, "on"), else "/off/" (M, "off"), else a command
//     that raises nothing.
// Everything but a command is answered on the server component's I/O thread
// at once. A command goes to the command queue (TCommandQueue), 503 when
// MaxWaiting commands wait already; on its turn, on the queue's thread, it
// raises OnCommand, waits up to Timeout seconds for SetResponse (or
// SetFailure) and answers with the text, "{"result": false}" without one, or
// 500 with the failure, and finally raises OnCommand("", "close"). The
// commands of the two exact routes answer as "application/json" (a failure
// as text, as any), and "sockets" waits a second longer than Timeout: its
// answer comes at the end of a window that the application cuts to Timeout. An
// exception from OnCommand is answered with 500 and its message; no "close"
// follows. An "Invalid MacAddress!" raises no "close" of its own: the next
// command's start stops what runs, as a "close" would, so that it never
// stops a command of another client.
//
// A command's client that goes (it closed its connection; the server
// component tells this from a mere end of sending, a half-close): a
// command that waits for its turn is dropped (the place is free at once,
// nothing is sent to a socket); a command that has started stops at once
// (CommandWithdrawn tells the application while it waits for the sockets'
// port): its wait ends, nothing is answered, "close" follows. A client that
// only half-closes still reads: its command is carried out and answered.
//
// The pages are built once for each MAC text they show and kept; the page
// title once per process.
//
// Ownership and threads: THTTPServer creates it with std::make_shared and
// shares it with the events of its server component, so it lives until the
// last request and the last command have ended. Configure belongs to the
// creator, once; commands wait for it (the queue opens then) and pages too
// (they are queued until then). Everything else may be called from any
// thread. OnCommand is called on the queue's thread only.
#ifndef VOLO_HTTP_HTTP_REQUEST_HANDLER_H_
#define VOLO_HTTP_HTTP_REQUEST_HANDLER_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/event.h"

class TCommandQueue;
class TIdHTTPResponseInfo;
struct TIdHTTPRequestInfo;

using TOnCommandEvent = std::function<void(const std::string& MacAddress, const std::string& Command)>;

class THTTPRequestHandler : public std::enable_shared_from_this<THTTPRequestHandler> {
 public:
  using TClock = std::chrono::steady_clock;

  // Port is what the help page shows; Timeout is in seconds, 0 or more;
  // MaxWaiting is how many commands may wait beside the one in progress.
  // Create with std::make_shared, then call StartQueue.
  THTTPRequestHandler(int32_t Port, int32_t Timeout, std::size_t MaxWaiting);
  THTTPRequestHandler(const THTTPRequestHandler&) = delete;
  THTTPRequestHandler& operator=(const THTTPRequestHandler&) = delete;

  // Starts the command queue's thread; throws std::system_error when it
  // cannot.
  void StartQueue();

  // Sets what requests need, then lets requests and commands be served.
  void Configure(const std::string& UserName, const std::string& Password, TOnCommandEvent OnCommand);

  // On an I/O thread; never blocks. See THTTPRouteEvent: every request is
  // answered here or deferred, never passed on.
  bool Route(TIdHTTPRequestInfo& RequestInfo, TIdHTTPResponseInfo& ResponseInfo);

  // Runs Job on the command queue's thread, ahead of the commands that wait
  // (the application's start-up scan): first when posted before Configure.
  // A job still waiting at Stop never runs. False when the queue is full or
  // closed.
  bool Post(std::function<void()> Job);

  // Hands the result text to the command in progress (or stores it for the
  // next one to clear).
  void SetResponse(const std::string& Text);
  // The command in progress failed: it is answered 500 with Text.
  void SetFailure(const std::string& Text);
  void SetMacAddress(const std::string& Text);
  std::string GetMacAddress();

  // The command in progress: when its request came, and whether its client
  // has gone (it is then not to be carried out any further).
  TClock::time_point CommandArrived();
  bool CommandWithdrawn();

  // Releases the command in progress; the commands still waiting answer
  // "{"result": false}" without raising a command, and so do later ones.
  // Requests still waiting for Configure are answered 503: nothing is served
  // without the credentials.
  void Stop();
  // Signalled when the command queue has ended after Stop.
  std::shared_ptr<TEventObject> QueueDone() const;

 private:
  // A command as it waits in the queue.
  struct TCommand {
    std::string URI;
    std::shared_ptr<TIdHTTPResponseInfo> Response;
    TClock::time_point Arrived;
  };

  // What runs on the queue's thread for a request: its deferred answer and
  // its id in the queue.
  using TQueuedJob = std::function<void(const std::shared_ptr<TIdHTTPResponseInfo>& Held, uint64_t Id)>;

  bool IsStopping();
  // The handling that needs no wait: answers the request (false) or leaves
  // a command (true).
  bool Answer(const TIdHTTPRequestInfo& RequestInfo, TIdHTTPResponseInfo& ResponseInfo);
  // Defers the answer and queues Job for it; 503 when the queue is full.
  void Queue(TIdHTTPResponseInfo& ResponseInfo, TQueuedJob Job);
  // On the queue's thread: a request that came before Configure.
  void ServeEarly(const TIdHTTPRequestInfo& RequestInfo, const std::shared_ptr<TIdHTTPResponseInfo>& Held,
                  uint64_t Id);
  // On the queue's thread: carries out one command, job Id of the queue.
  void RunCommand(uint64_t Id, const TCommand& Command);
  // The command in progress has ended.
  void EndCommand();
  // On an I/O thread: the client of the queued job Id has ended its side
  // (Gone false) or is gone (Gone true).
  void ClientEnded(uint64_t Id, TIdHTTPResponseInfo* Response, bool Gone);
  // Clears Response and makes a fresh ResponseEvent, which it returns; none
  // once stopping.
  std::shared_ptr<TEventObject> BeginCommand(uint64_t Id, TClock::time_point Arrived);
  void SetStatus(TIdHTTPResponseInfo& ResponseInfo, int32_t Code);
  void SendContent(TIdHTTPResponseInfo& ResponseInfo, const std::string& Text);
  void SendHelpPage(TIdHTTPResponseInfo& ResponseInfo);
  void SendMacPage(TIdHTTPResponseInfo& ResponseInfo);
  // The page for the MAC text stored now, built if it has changed.
  std::string Page(bool Help);

  // Constant after construction.
  const int32_t Port;
  const int32_t Timeout;
  const std::shared_ptr<TCommandQueue> Commands;

  // Set once by Configure, before Configured is set; read-only afterwards.
  std::string UserName;
  std::string Password;
  TOnCommandEvent OnCommand;
  std::atomic<bool> Configured{false};

  std::mutex Lock;
  std::string MacAddress;                       // protected by Lock
  std::string Response;                         // protected by Lock
  std::optional<std::string> Failure;           // protected by Lock
  std::shared_ptr<TEventObject> ResponseEvent;  // protected by Lock; none before the first command
  bool Stopping = false;                        // protected by Lock
  // The command in progress: its queue id (0: none), its arrival, and
  // whether its client has gone.
  uint64_t Current = 0;                         // protected by Lock
  TClock::time_point CurrentArrived{};          // protected by Lock
  bool Withdrawn = false;                       // protected by Lock
  // A command that had started (it found the queue idle) but not yet begun
  // when its client went; protected by Lock.
  uint64_t GoneBeforeBegin = 0;

  std::mutex PageLock;
  std::optional<std::string> Title;    // protected by PageLock; set once it could be read
  std::optional<std::string> PageMac;  // protected by PageLock: the MAC text of the pages kept
  std::string HelpText;                // protected by PageLock
  std::string MacText;                 // protected by PageLock
};

#endif  // VOLO_HTTP_HTTP_REQUEST_HANDLER_H_
