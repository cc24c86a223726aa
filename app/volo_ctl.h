// TVoloCtl: the application object. It checks the command line, starts the
// run mode (help, HTTP, scan, switch on, switch off), drives the run loop that
// watches the response time-out, and receives the results of the socket
// sessions and the commands of the HTTP service through its handlers.
//
// Ownership: the current session (Session) deletes itself when it ends; its
// OnDestroy handler empties Session. The HTTP server lives until Shutdown.
//
// Threads: Run (StartMode, DoRun, SendCommand) on the main thread; the session
// handlers on the session's receiving thread; OnDestroy on the session's own
// thread; OnCommand on HTTP request threads. One lock (Lock) guards Session,
// Command and StartTime; it is never held while waiting for a session to end
// or while pausing. The four result flags are set once and never cleared.
#ifndef VOLO_APP_VOLO_CTL_H_
#define VOLO_APP_VOLO_CTL_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/application.h"
#include "platform/event.h"
#include "platform/thread.h"

class TVolo;
class THTTPServer;

class TVoloCtl : public TCustomApplication {
 public:
  static constexpr int32_t kDefaultTimeout = 15;
  static constexpr int32_t kDefaultPort = 10000;

  explicit TVoloCtl(std::vector<std::string> Arguments);
  ~TVoloCtl() override;

  // Writes the usage text.
  virtual void PrintHelp();

  // Ends the run from any thread (a signal, say): the loop stops within one
  // pause.
  void RequestEnd();

  // After Run: stops the HTTP service and the current session and waits for
  // them to end, at most about TimeoutMs each, so that the process never
  // exits under a running session.
  void Shutdown(uint32_t TimeoutMs);

 protected:
  void DoRun() override;

 private:
  using TClock = std::chrono::steady_clock;

  void StartMode();
  bool TimeoutPassed();
  // How long a new session waits for its turn at the port while another
  // process uses it: the time-out.
  uint32_t TurnWaitMs() const;
  bool ModeGiven() const;
  // Wires the handlers, makes NewSession the current one and starts it.
  void StartSession(TVolo* NewSession, bool SwitchHandlers, bool ScanHandler);
  // Stops the current session, if any; returns the end signal of the latest
  // session, or none before the first.
  std::shared_ptr<TThreadDone> StopSession();

  // Writes a result line after the progress lines.
  void WriteResult(const std::string& Line);
  void SendCommand();
  void OnDiscovered(const std::string& IpAddress);
  void OnControlled(const std::string& IpAddress, int32_t State);
  void OnScanned(const std::string& IpAddress, const std::string& MacAddress, int32_t State);
  void OnCommand(const std::string& MacAddress, const std::string& ACommand);
  void OnDestroy(TVolo* Sender);

  // Written by StartMode before any other thread starts; read-only after.
  bool Started = false;
  int32_t Timeout = kDefaultTimeout;
  int32_t Port = kDefaultPort;
  bool Verbose = true;
  int32_t ListenPort = 0;
  THTTPServer* HTTPServer = nullptr;
  std::shared_ptr<TThreadDone> HTTPServerDone;

  // Set once, never cleared.
  std::atomic<bool> CommandSent{false};
  std::atomic<bool> Scanned{false};
  std::atomic<bool> Controlled{false};
  std::atomic<bool> Discovered{false};

  std::mutex Lock;
  TVolo* Session = nullptr;                  // protected by Lock
  // The end of the latest session started, kept after its OnDestroy: that
  // runs first in the session's release, which goes on after it.
  std::shared_ptr<TThreadDone> SessionDone;  // protected by Lock
  std::string Command;                       // protected by Lock
  TClock::time_point StartTime{};            // protected by Lock

  std::mutex CommandSerial;  // one OnCommand at a time
  bool Stopping = false;     // the run has ended: OnCommand starts nothing; protected by CommandSerial
  // Set once the mode's progress lines are out: result lines wait for it, so
  // that a reply faster than the console never comes out first.
  TThreadDone ProgressShown;
  TEventObject Pause;        // the pause between iterations; a result cuts it short
};

#endif  // VOLO_APP_VOLO_CTL_H_
