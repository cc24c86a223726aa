// THTTPRequestHandler: the request handling of the HTTP control server
// (THTTPServer): credentials, routing, the pages and the command queue.
//
// Routing of a request's URI (its path without the query), in this order:
//   - wrong or missing credentials: 401;
//   - none of "/scan", "/on", "/off", "/mac" in it: the help page, but for
//     the two routes matched by their exact paths, "/sockets" (the list of
//     sockets) and "/state/M" with one piece M (the state of M,
//     "Invalid MacAddress!" at once unless M is six hexadecimal pairs joined
//     by "-" or ":"); with OnCommand not set, an empty 200;
//   - "/mac" in it: the MAC page;
//   - OnCommand not set: an empty 200;
//   - "/scan" in it: a scan command;
//   - else the MAC text M, the third "/"-separated piece: without "-" and
//     ":" the answer is "Invalid MacAddress!" at once; else "/on/" in it
//     makes a switch of M on, else "/off/" one off, else no command.
// Everything but a command is answered on the server component's I/O thread
// at once. A command (TSocketCommand: "/scan" scan, "/sockets" the list,
// "/state/M" the state of M, "/on/M" and "/off/M" a switch of M; a URI that
// names none of them is answered "{"result": false}" at once) goes to the
// command queue (TCommandQueue) with its reply (TCommandReply): the commands
// of one socket in one line, in the order they came (the MAC text in upper
// case, its separators left out, names the line), the scan and the list in
// none; 503 when the line or the queue is full. On its turn, on a thread of
// the queue, it raises OnCommand with its reply; what OnCommand leaves
// unanswered is answered "{"result": false}", and an exception from it 500
// with its message. The list and one state answer as "application/json" (a
// failure as text, as any).
//
// A command's client that goes (it closed its connection; the server
// component tells this from a mere end of sending, a half-close): a
// command that waits for its turn is dropped (the place is free at once,
// nothing is sent to a socket); a command that has started is withdrawn: its
// reply says so (Withdrawn, WaitOver), and nothing is answered. A client that
// only half-closes still reads: its command is carried out and answered.
//
// The pages are built once for each MAC text they show and kept; the page
// title once per process. The MAC text is the application's
// (TPageMacEvent), asked for each page.
//
// Ownership and threads: THTTPServer creates it with std::make_shared and
// shares it with the events of its server component, so it lives until the
// last request and the last command have ended; each reply holds it too.
// Configure belongs to the creator, once; commands wait for it (the queue
// opens then) and pages too (they are queued until then). Everything else may
// be called from any thread. OnCommand is called on the queue's threads, for
// several commands at once.
#ifndef VOLO_HTTP_HTTP_REQUEST_HANDLER_H_
#define VOLO_HTTP_HTTP_REQUEST_HANDLER_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "http/command_queue.h"
#include "http/socket_command.h"
#include "platform/event.h"
#include "platform/mutex.h"

class TIdHTTPResponseInfo;
struct TIdHTTPRequestInfo;

// Carries out Command and answers Reply, returning once it is over; may
// throw (500 with the message).
using TOnCommandEvent = std::function<void(const TSocketCommand& Command, const std::shared_ptr<TCommandReply>& Reply)>;
// The MAC text that the pages show; empty while none is known.
using TPageMacEvent = std::function<std::string()>;

class THTTPRequestHandler : public std::enable_shared_from_this<THTTPRequestHandler> {
 public:
  using TClock = std::chrono::steady_clock;

  // Port is what the help page shows; Limits bound the commands that wait
  // and run. Create with std::make_shared.
  THTTPRequestHandler(int32_t Port, const TCommandQueue::TLimits& Limits);
  THTTPRequestHandler(const THTTPRequestHandler&) = delete;
  THTTPRequestHandler& operator=(const THTTPRequestHandler&) = delete;

  // Sets what requests need, then lets requests and commands be served.
  void Configure(const std::string& UserName, const std::string& Password, TOnCommandEvent OnCommand,
                 TPageMacEvent PageMac);

  // On an I/O thread. See THTTPRouteEvent: every request is answered here
  // or deferred, never passed on; it waits for no command, but a page waits
  // for PageLock and for the application's PageMac, and the first page
  // reads the version record under PageLock.
  bool Route(TIdHTTPRequestInfo& RequestInfo, TIdHTTPResponseInfo& ResponseInfo);

  // Runs Job on a thread of the command queue, alone and ahead of the
  // commands that wait (the application's start-up scan): first when posted
  // before Configure. A job still waiting at Stop never runs. False when the
  // queue is full or closed.
  bool Post(std::function<void()> Job);

  // Queues Command as a request's, in its socket's line, answered through
  // Reply: a command without a client (a hub's, through the MQTT bridge).
  // On its turn it raises OnCommand, an exception from it goes to
  // Reply->Fail; at Stop it is dropped unless it has begun, and a running one
  // learns the end from its own Reply. False when the line or the queue is
  // full or closed.
  bool Submit(const TSocketCommand& Command, std::shared_ptr<TCommandReply> Reply);

  // The commands in progress are over for the server (their WaitOver
  // returns); the commands still waiting answer "{"result": false}" without
  // raising a command, and so do later ones. Requests still waiting for
  // Configure are answered 503: nothing is served without the credentials.
  void Stop() EXCLUDES(Lock);
  bool IsStopping() EXCLUDES(Lock);
  // Signalled when the command queue has ended after Stop.
  std::shared_ptr<TEventObject> QueueDone() const;

 private:
  class TReply;

  // The handling that needs no wait: answers the request (false) or leaves
  // a command (true).
  bool Answer(const TIdHTTPRequestInfo& RequestInfo, TIdHTTPResponseInfo& ResponseInfo);
  // Defers the answer and queues the request's job in Line; 503 when the
  // queue refuses it.
  void Queue(TIdHTTPResponseInfo& ResponseInfo, const std::string& Line, bool Read,
             std::function<void(const std::shared_ptr<TReply>&)> Job);
  // Queues the command of a request that has passed Answer.
  void QueueCommand(const TIdHTTPRequestInfo& RequestInfo, TIdHTTPResponseInfo& ResponseInfo);
  // On a queue thread: a request that came before Configure.
  void ServeEarly(const TIdHTTPRequestInfo& RequestInfo, const std::shared_ptr<TReply>& Reply);
  // On a queue thread: carries out one command.
  void RunCommand(std::optional<TSocketCommand> Command, const std::shared_ptr<TReply>& Reply) EXCLUDES(Lock);
  void SetStatus(TIdHTTPResponseInfo& ResponseInfo, int32_t Code);
  void SendContent(TIdHTTPResponseInfo& ResponseInfo, const std::string& Text);
  void SendHelpPage(TIdHTTPResponseInfo& ResponseInfo);
  void SendMacPage(TIdHTTPResponseInfo& ResponseInfo);
  // The page for the MAC text the application knows now, built if it has
  // changed.
  std::string Page(bool Help) EXCLUDES(PageLock);

  // Constant after construction.
  const int32_t Port;
  const std::shared_ptr<TCommandQueue> Commands;

  // Set once by Configure, before Configured is set; read-only afterwards.
  std::string UserName;
  std::string Password;
  TOnCommandEvent OnCommand;
  TPageMacEvent PageMac;
  std::atomic<bool> Configured{false};

  TMutex Lock;
  bool Stopping GUARDED_BY(Lock) = false;
  // The commands raised and not yet over.
  std::set<std::shared_ptr<TReply>> InProgress GUARDED_BY(Lock);

  TMutex PageLock;
  std::optional<std::string> Title GUARDED_BY(PageLock);  // set once it could be read
  std::optional<std::string> PageMacText GUARDED_BY(PageLock);  // the MAC text of the pages kept
  std::string HelpText GUARDED_BY(PageLock);
  std::string MacText GUARDED_BY(PageLock);
};

#endif  // VOLO_HTTP_HTTP_REQUEST_HANDLER_H_
