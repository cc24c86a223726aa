// THTTPRequestHandler: the request handling of the HTTP control server
// (THTTPServer): credentials, routing, the pages, the pending-command slot.
//
// Routing of a request's URI (target without its query), in this order:
//   - wrong or missing credentials: 401;
//   - none of "/scan", "/on", "/off", "/mac" in it: the help page;
//   - "/mac" in it: the MAC page;
//   - OnCommand not set: an empty 200;
//   - "/scan" in it: OnCommand("", "scan");
//   - else the MAC text M, the third "/"-separated piece: without "-" and
//     ":" the answer is "Invalid MacAddress!" at once; else "/on/" in it
//     raises OnCommand(M, "on"), else "/off/" OnCommand(M, "off"), else
//     nothing;
//   then the request waits up to Timeout seconds for SetResponse and answers
//   with its text, or "{"result": false}" without one, and finally raises
//   OnCommand("", "close"). An exception from OnCommand is answered with 500
//   and its message; no "close" follows.
//
// Answers that need no wait (401, the pages, an empty 200, "Invalid
// MacAddress!") are given by Route on the server component's I/O thread;
// only command requests go on to OnCommandGet on a handler thread, which is
// also where "Invalid MacAddress!" raises its "close". Command requests take
// turns: one that arrives while another is in progress waits until that one
// has raised "close"; one whose client has closed the connection before its
// turn is dropped without an answer and raises nothing.
//
// The pages are built once for each MAC text they show and kept; the page
// title once per process.
//
// Ownership and threads: THTTPServer creates it and shares it, by
// shared_ptr, with the events of its server component, so it lives until the
// last request handler has ended. Configure belongs to the creator, once;
// requests wait for it (Route hands them to a handler thread, which waits).
// Everything else may be called from any thread. OnCommand is called on
// handler threads, never for two commands at once.
#ifndef VOLO_HTTP_HTTP_REQUEST_HANDLER_H_
#define VOLO_HTTP_HTTP_REQUEST_HANDLER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/event.h"
#include "platform/http_component.h"

using TOnCommandEvent = std::function<void(const std::string& MacAddress, const std::string& Command)>;

class THTTPRequestHandler {
 public:
  // Port is what the help page shows; Timeout is in seconds, 0 or more.
  THTTPRequestHandler(int32_t Port, int32_t Timeout);
  THTTPRequestHandler(const THTTPRequestHandler&) = delete;
  THTTPRequestHandler& operator=(const THTTPRequestHandler&) = delete;

  // Sets what requests need, then lets them be served.
  void Configure(const std::string& UserName, const std::string& Password, TOnCommandEvent OnCommand);

  // On an I/O thread; never blocks. See TIdHTTPRouteEvent.
  bool Route(TIdHTTPRequestInfo& RequestInfo, TIdHTTPResponseInfo& ResponseInfo);
  // On a handler thread; see TIdHTTPCommandEvent.
  void OnCommandGet(TIdHTTPRequestInfo& RequestInfo, TIdHTTPResponseInfo& ResponseInfo);

  void SetResponse(const std::string& Text);
  void SetMacAddress(const std::string& Text);
  std::string GetMacAddress();

  // Releases a waiting command request; later command requests answer
  // "{"result": false}" without raising a command. Requests still waiting
  // for Configure are answered 503: nothing is served without the
  // credentials.
  void Stop();

 private:
  // The part of the handling that needs no wait: answers it (false), or
  // leaves a command to OnCommandGet (true), having answered already when
  // the MAC text is invalid.
  bool Answer(TIdHTTPRequestInfo& RequestInfo, TIdHTTPResponseInfo& ResponseInfo);
  // Waits for Configure or Stop; true when configured.
  bool WaitConfigured();
  // Clears Response and makes a fresh ResponseEvent, which it returns; none
  // once stopping.
  std::shared_ptr<TEventObject> BeginCommand();
  void SetStatus(TIdHTTPResponseInfo& ResponseInfo, int32_t Code);
  void SendContent(TIdHTTPResponseInfo& ResponseInfo, const std::string& Text);
  void SendHelpPage(TIdHTTPResponseInfo& ResponseInfo);
  void SendMacPage(TIdHTTPResponseInfo& ResponseInfo);
  // The page for the MAC text stored now, built if it has changed.
  std::string Page(bool Help);

  // Constant after construction.
  const int32_t Port;
  const int32_t Timeout;

  // Set once by Configure, before Configured is set; read-only afterwards.
  std::string UserName;
  std::string Password;
  TOnCommandEvent OnCommand;

  std::atomic<bool> Configured{false};
  TEventObject Ready{TEventReset::erManual};  // set by Configure or Stop

  std::mutex Lock;
  std::string MacAddress;                       // protected by Lock
  std::string Response;                         // protected by Lock
  std::shared_ptr<TEventObject> ResponseEvent;  // protected by Lock; none before the first command
  bool Stopping = false;                        // protected by Lock

  // Held by a command request from the moment it takes the slot until after its "close".
  std::mutex CommandTurn;

  std::mutex PageLock;
  std::optional<std::string> Title;  // protected by PageLock; set once it could be read
  std::optional<std::string> PageMac;  // protected by PageLock: the MAC text of the pages kept
  std::string HelpText;                // protected by PageLock
  std::string MacText;                 // protected by PageLock
};

#endif  // VOLO_HTTP_HTTP_REQUEST_HANDLER_H_
