// THTTPServer: the HTTP control server. It offers the socket commands
// "scan", "on" and "off" over HTTP, with an optional Basic authentication
// (realm "VoloCtl"), the help page and the MAC page.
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
// Command requests take turns: one that arrives while another is in progress
// waits until that one has raised "close", then is served.
//
// Lifetime: create with new. The constructor listens at once, but requests
// wait until Start; the instance is created suspended with FreeOnTerminate
// set: configure it (SetCredentials, OnCommand), then Start. Stop (or Terminate) ends Execute within a second;
// the instance then deletes itself, which stops listening and waits a few
// seconds for requests still being served (Stop releases a waiting command
// request at once, and command requests that arrive after Stop answer
// "{"result": false}" without raising a command). Delete it yourself only if
// it was never started.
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
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/event.h"
#include "platform/http_component.h"
#include "platform/thread.h"

using TOnCommandEvent = std::function<void(const std::string& MacAddress, const std::string& Command)>;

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

 protected:
  // Idles in 1000 ms steps while running.
  void Execute() override;

 private:
  void OnCommandGet(TIdHTTPRequestInfo& RequestInfo, TIdHTTPResponseInfo& ResponseInfo);
  // Clears Response and makes a fresh ResponseEvent, which it returns; none
  // once the server is stopping.
  std::shared_ptr<TEventObject> BeginCommand();
  void SetStatus(TIdHTTPResponseInfo& ResponseInfo, int32_t Code);
  void SendContent(TIdHTTPResponseInfo& ResponseInfo, const std::string& Text);
  void SendHelpPage(TIdHTTPResponseInfo& ResponseInfo);
  void SendMacPage(TIdHTTPResponseInfo& ResponseInfo);

  std::atomic<bool> Running{true};
  std::unique_ptr<TIdHTTPServer> WebServer;

  // Constant after construction.
  int32_t Port;
  int32_t Timeout;  // seconds, 0 or more

  // Set by the creator before Start.
  std::string UserName;
  std::string Password;

  std::mutex Lock;
  std::string MacAddress;                       // protected by Lock
  std::string Response;                         // protected by Lock
  std::shared_ptr<TEventObject> ResponseEvent;  // protected by Lock; none before the first command
  bool Stopping = false;                        // protected by Lock

  // Signalled when Execute starts (or on Stop): requests wait for it.
  TEventObject Configured{TEventReset::erManual};

  // Held by a command request from the moment it takes the slot until after its "close".
  std::mutex CommandTurn;

  std::mutex IdleMutex;
  std::condition_variable IdleWake;  // Stop cuts the idle step short
};

#endif  // VOLO_HTTP_HTTP_SERVER_H_
