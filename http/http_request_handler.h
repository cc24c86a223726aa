// THTTPRequestHandler: the request handling of the HTTP control server
// (TCommandServer): it checks the credentials (http/authentication.h), routes
// (http/routing.h), answers with the pages (http/page_cache.h) and runs the
// commands through the command queue.
//
// Wrong or missing credentials: 401. Everything but a command is answered on
// the listener's I/O thread at once; with OnCommand not set, a
// command route is an empty 200. A command (TSocketCommand; a URI routed to
// a command that names none is answered "{"result": false}") goes to the
// command queue (TJobQueue) with its reply (TCommandReply): the commands
// of one socket in one line, in the order they came (LineOf names the line),
// the scan and the list in none; 503 when the line or the queue is full. On
// its turn, on a thread of the queue, it raises OnCommand with its reply;
// what OnCommand leaves unanswered is answered "{"result": false}", and an
// exception from it 500 with its message. The list and one state answer as
// "application/json" (a failure as text, as any).
//
// A command's client that goes (it closed its connection; the server
// listener tells this from a mere end of sending, a half-close): a
// command that waits for its turn is dropped (the place is free at once,
// nothing is sent to a socket); a command that has started is withdrawn: its
// reply says so (Withdrawn, WaitOver), and nothing is answered. A client that
// only half-closes still reads: its command is carried out and answered.
//
// The pages show the MAC text of the application (TPageMacEvent), asked for
// each page.
//
// Ownership and threads: TCommandServer creates it with std::make_shared and
// shares it with the events of its listener, so it lives until the
// last request and the last command have ended; each reply holds it too.
// Configure belongs to the creator, once; commands wait for it (the queue
// opens then) and pages too (they are queued until then). Everything else may
// be called from any thread. OnCommand is called on the queue's threads, for
// several commands at once.
#ifndef VOLO_HTTP_HTTP_REQUEST_HANDLER_H_
#define VOLO_HTTP_HTTP_REQUEST_HANDLER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "http/job_queue.h"
#include "http/page_cache.h"
#include "http/socket_command.h"
#include "platform/event.h"
#include "platform/mutex.h"

class THTTPResponse;
struct THTTPRequest;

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
  THTTPRequestHandler(int32_t Port, const TJobQueue::TLimits& Limits);
  THTTPRequestHandler(const THTTPRequestHandler&) = delete;
  THTTPRequestHandler& operator=(const THTTPRequestHandler&) = delete;

  // Sets what requests need, then lets requests and commands be served.
  void Configure(const std::string& UserName, const std::string& Password, TOnCommandEvent OnCommand,
                 TPageMacEvent PageMac);

  // On an I/O thread (THTTPRouteEvent): answers the request or defers its
  // answer. It waits for nothing but the page cache, whose first page reads
  // the version record.
  void Route(THTTPRequest& Request, THTTPResponse& Response);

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
  // Commands and jobs waiting in the queue now, not counting those that run.
  std::size_t WaitingCommands() const { return Jobs->Waiting(); }

 private:
  class TReply;

  // Answers a request that needs no command (true: what it left unwritten
  // is its caller's to write); false leaves the request's command to run.
  bool AnswerAtOnce(const THTTPRequest& Request, THTTPResponse& Response);
  // Defers the answer and queues the request's job in Line; 503 when the
  // queue refuses it.
  void Queue(THTTPResponse& Response, const std::string& Line, bool Read,
             std::function<void(const std::shared_ptr<TReply>&)> Job);
  // Queues the command of a request that AnswerAtOnce has left.
  void QueueCommand(const THTTPRequest& Request, THTTPResponse& Response);
  // On a queue thread: a request that came before Configure.
  void ServeEarly(const THTTPRequest& Request, const std::shared_ptr<TReply>& Reply);
  // On a queue thread: carries out one command.
  void RunCommand(std::optional<TSocketCommand> Command, const std::shared_ptr<TReply>& Reply) EXCLUDES(Lock);
  // The MAC text the application knows now, for the pages.
  std::string CurrentPageMac() const;

  // Constant after construction.
  const std::shared_ptr<TJobQueue> Jobs;
  TPageCache Pages;  // guarded by its own lock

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
};

#endif  // VOLO_HTTP_HTTP_REQUEST_HANDLER_H_
