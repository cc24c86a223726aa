// TVoloCtl: the application object. It checks the command line, starts the
// run mode (help, HTTP, scan, switch on, switch off), drives the run loop that
// watches the response time-out, and receives the results of the socket
// sessions and the commands of the HTTP service through its handlers. A switch
// session, from the command line or from an HTTP command alike, is given the
// state to reach when it starts and repeats its control request itself until
// the socket confirms that state or the time-out stops it.
//
// Ownership: the current session (Session: the run's, or the HTTP mode's
// start-up scan) deletes itself when it ends; one refused or failed at its
// start is deleted by StartSession. Its OnDestroy handler empties Session.
// Each command of the HTTP mode runs a session of its own on its own thread,
// until its reply is over or its time-out has come. The HTTP mode's sessions share one receiver at
// the sockets' port (Receiver), which a keeper (Keeper) keeps bound, with the
// turn at the port, for a moment after each command. The HTTP server lives until Shutdown; the
// handlers never reach it: each command answers through its own reply, and the
// pages ask for the MAC text (PageMac). The application owns a console writer,
// through which every console line of the HTTP mode goes, and those of the
// other modes from the first that standard output cannot take at once, so that
// a console nobody reads (a paused terminal, a full pipe) holds up neither
// requests nor sessions, nor the turn at the sockets' port. A run whose
// console keeps up starts no writer. With --mqtt the application owns the MQTT
// side (Mqtt: the table of sockets, the bridge, the refresh), which every
// session of the HTTP mode feeds through its OnHeard handler, and which
// Shutdown stops before the HTTP server.
//
// Threads: Run (StartMode, DoRun) and Shutdown on the main thread. The session
// handlers (OnDiscovered, OnControlled, OnScanned, and those of the HTTP
// mode's commands) on the sessions' receiving thread, or on the session's own
// thread for the replies that a shared scan hands over; a command's list of
// sockets (OnCollected) on the session's own thread. StopSession on the main
// thread and in those handlers. OnDestroy, and the OnDestroy handlers of the
// commands and of the refresh, on the session's own thread as it ends, but on
// the deleting thread for a session that never started (refused or failed at
// its start: StartSession's caller, RunRefresh). OnCommand and the HTTP mode's
// start-up scan on the HTTP server's command threads, several commands at
// once, a hub's switches among them; a command's session runs on its
// command's thread (so "the session's own thread" is that one);
// GetPageMac on the HTTP server's I/O threads; SubmitHubSwitch on the MQTT
// bridge's loop thread; RunRefresh on the MQTT side's refresher.
//
// Locks: Lock guards the members marked GUARDED_BY(Lock), PrintLock the
// console writer. Every function that waits (for a session's end, the pause,
// the turn at the port) or writes to the console is marked EXCLUDES(Lock,
// PrintLock): a build with clang's thread-safety analysis checks that neither
// is held there. Three waits have no limit of their own: the HTTP mode's run
// loop while no session runs (until a session starts or the end is requested,
// RequestEnd); a new session's wait for the turn at the port while another
// thread of the process takes it (until that thread has it or gives up,
// TPortTurn); and, in the modes other than HTTP, Shutdown's wait for the
// console writer (until the lines are written or the console is given up). The
// three result flags are set once and never cleared.
#ifndef VOLO_APP_VOLO_CTL_H_
#define VOLO_APP_VOLO_CTL_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/mqtt_options.h"
#include "platform/application.h"
#include "platform/console_writer.h"
#include "platform/event.h"
#include "platform/mutex.h"
#include "platform/port_turn.h"
#include "platform/thread.h"

class TCommandReply;
class THubCommandEnd;
class TMqttService;
class TCommandServer;
class TPortKeeper;
class TSocketReceiver;
class TSocketSession;
struct TScannedSocket;
struct TSocketCommand;

class TVoloCtl : public TCustomApplication {
 public:
  static constexpr int32_t kDefaultTimeout = 15;
  static constexpr int32_t kDefaultPort = 10000;

  explicit TVoloCtl(std::vector<std::string> Arguments);
  ~TVoloCtl() override;

  // Writes the usage text.
  virtual void PrintHelp();

  // Called before a mode starts its first thread (the help and a refused
  // command line start none), and before a console writer is made for a
  // console that cannot take a line at once; the first call is on the main
  // thread while it is the only one. An exception it throws ends the run as a
  // failed start. Set before Run.
  std::function<void()> BeforeThreads;

  // Ends the run from any thread (a signal, say): the loop stops within one
  // pause.
  void RequestEnd() EXCLUDES(Lock);

  // After Run: stops the current session and the HTTP service and waits for
  // them to end, at most about TimeoutMs, so that the process never exits
  // under a running session. Then lets the console writer write what it
  // holds: in the HTTP mode within what is left of TimeoutMs, in the other
  // modes until it is written (a result is not dropped because the console
  // is slow; a stop request gives the console up, see GiveUpOutputAfter).
  // Returns false when something has not ended in time: the process must then
  // end without releasing the application object.
  bool Shutdown(uint32_t TimeoutMs) EXCLUDES(Lock, PrintLock);

  // The process's exit status after Run (kExit...): kExitSuccess for the help
  // asked for, a scan that reported a socket, a confirmed switch, and the
  // HTTP mode ended from outside (a signal); kExitUsage for a command line
  // or settings that are wrong (the option check, a MAC text, a port out of
  // range, no mode chosen, credentials that cannot be used); kExitFailure for
  // a run that failed otherwise (no result, an error report).
  static constexpr int kExitSuccess = 0;
  static constexpr int kExitFailure = 1;
  static constexpr int kExitUsage = 2;
  int ExitStatus() const;

 protected:
  void DoRun() override EXCLUDES(Lock, PrintLock);
  // Through Print, so that the report comes after the lines before it.
  void ShowException(const std::exception& Error) override EXCLUDES(Lock, PrintLock);

 private:
  using TClock = std::chrono::steady_clock;
  // Console lines that may wait for a console nobody reads.
  static constexpr std::size_t kConsoleQueueLines = 64;

  void StartMode() EXCLUDES(Lock, PrintLock);
  // Ends a command line that is wrong: its Line on standard output, and
  // Note, a line for people, on standard error after the output.
  void RefuseCommandLine(const std::string& Line, const std::string& Note) EXCLUDES(Lock, PrintLock);
  // The run failed with Status; the first failure counts.
  void Fail(int Status);
  bool TimeoutPassed() EXCLUDES(Lock);
  // When the current session's time-out passes; none without a session.
  std::optional<TClock::time_point> SessionDeadline() EXCLUDES(Lock);
  // How a new session asks for the turn at the port: it waits while the runs
  // before it take their turns, and for a holder that publishes no deadline
  // as long as the time-out; it holds the port for the time-out, the whole
  // second the run loop allows and the loop's notice at most.
  TTurnRequest TurnRequest() const;
  bool ModeGiven() const;
  // Reads the MQTT options into MqttOptions; what is wrong with one that is
  // malformed, else the empty text.
  std::string MqttOptionsFault();
  // Wires the handlers (ScanHandler: OnScanned), makes NewSession the current
  // one and starts it.
  void StartSession(TSocketSession* NewSession, bool SwitchHandlers, bool ScanHandler) EXCLUDES(Lock);
  // Stops the current session, if any; returns the end signal of the latest
  // session, or none before the first.
  std::shared_ptr<TEventObject> StopSession() EXCLUDES(Lock);

  // A console line: written at once while there is no console writer and
  // standard output takes it at once, else through the writer (made then).
  // A line whose write fails is dropped, as the writer drops it.
  void Print(const std::string& Line) EXCLUDES(Lock, PrintLock);
  // Prints a result line after the progress lines.
  void WriteResult(const std::string& Line) EXCLUDES(Lock, PrintLock);
  void OnDiscovered(const std::string& IpAddress) EXCLUDES(Lock, PrintLock);
  void OnControlled(const std::string& IpAddress, int32_t State) EXCLUDES(Lock, PrintLock);
  void OnScanned(const std::string& IpAddress, const std::string& MacAddress, int32_t State) EXCLUDES(Lock, PrintLock);
  void OnDestroy(TSocketSession* Sender) EXCLUDES(Lock, PrintLock);
  // The HTTP mode's commands: carries out Command in a session of its own
  // and answers Reply; returns once the session has ended. Throws what
  // prevents the session (500).
  void OnCommand(const TSocketCommand& Command, const std::shared_ptr<TCommandReply>& Reply) EXCLUDES(Lock, PrintLock);
  // The receiver of the HTTP mode's sessions, made with the first, and with
  // it the keeper of the port between commands (Keeper).
  std::shared_ptr<TSocketReceiver> SharedReceiver() EXCLUDES(Lock);
  // Keeps the turn at the port and the bound receiver for a while after a
  // command, for the next one; nothing once Shutdown has stopped the keeper.
  void KeepPort() EXCLUDES(Lock);
  void SetPageMac(const std::string& MacAddress) EXCLUDES(Lock);
  std::string GetPageMac() EXCLUDES(Lock);

  // The HTTP mode's MQTT side (app/mqtt_mode.cc). The broker's password,
  // read before anything starts; none without --mqtt. Throws
  // EBrokerPasswordError.
  std::optional<std::string> MqttPassword() const;
  // With --mqtt: makes Mqtt, before the HTTP server starts, whose command
  // threads read it (HearForTable); and starts it, after the server has
  // started.
  void MakeMqtt(std::optional<std::string> Password);
  void StartMqtt();
  // Ends Mqtt's bridge and refresh, before the HTTP server stops: nothing of
  // it posts a command afterwards.
  void StopMqtt(uint32_t TimeoutMs) EXCLUDES(Lock);
  // Lets NewSession's datagrams feed the table of sockets, with --mqtt.
  void HearForTable(TSocketSession* NewSession);
  // A hub's switch: queued in its socket's line as an HTTP /on or /off is.
  void SubmitHubSwitch(const std::string& MacAddress, bool On) EXCLUDES(Lock, PrintLock);
  // On the refresher: a collecting scan on the shared receiver, which feeds
  // the table; returns once it has ended.
  void RunRefresh() EXCLUDES(Lock, PrintLock);

  // Written by StartMode before any other thread starts; read-only after.
  // The HTTP server releases itself during Shutdown, which reports the end
  // only once the session and the command queue have ended too.
  bool Started = false;
  int32_t Timeout = kDefaultTimeout;
  int32_t Port = kDefaultPort;
  bool Verbose = true;
  int32_t ListenPort = 0;
  TMqttOptions MqttOptions;
  // With --mqtt, from StartMode on, made before the HTTP server starts and
  // not changed after; stopped by Shutdown, released with the
  // application, after every thread that feeds its table has ended.
  std::unique_ptr<TMqttService> Mqtt;
  // The end of the MQTT side for a hub's switches in progress; with Mqtt.
  std::shared_ptr<THubCommandEnd> HubCommandEnd;
  bool HelpAsked = false;
  // The switch mode's MAC option as given ("-o 7A-76-..."), for the note on a
  // MAC text that cannot be read.
  std::string MacOption;
  // The line for standard error, written after the output; main thread only.
  std::string Note;
  TCommandServer* CommandServer = nullptr;
  std::shared_ptr<TEventObject> CommandServerDone;
  std::shared_ptr<TEventObject> HTTPCommandsDone;
  // Made in the HTTP mode's start, in the other modes by the first console
  // line that has to wait; never released before the application.
  TMutex PrintLock;  // keeps console lines in order until there is a writer
  std::unique_ptr<TConsoleWriter> ConsoleWriter GUARDED_BY(PrintLock);

  // Set once, never cleared.
  std::atomic<bool> Scanned{false};
  std::atomic<bool> Controlled{false};
  std::atomic<bool> Discovered{false};
  std::atomic<int> Failure{0};  // the first failure's exit status, 0 for none
  std::atomic<bool> RefusalTold{false};  // the note on a refused send is out

  TMutex Lock;
  TSocketSession* Session GUARDED_BY(Lock) = nullptr;
  // The end of the latest session started, kept after its OnDestroy: that
  // runs first in the session's release, which goes on after it.
  std::shared_ptr<TEventObject> SessionDone GUARDED_BY(Lock);
  std::string Action GUARDED_BY(Lock);
  TClock::time_point StartTime GUARDED_BY(Lock){};
  // The error that ended the latest session's thread, for the run loop.
  std::exception_ptr SessionError GUARDED_BY(Lock);
  bool Stopping GUARDED_BY(Lock) = false;  // Shutdown has begun: no session starts
  std::shared_ptr<TSocketReceiver> Receiver GUARDED_BY(Lock);
  // Made with Receiver; stopped by Shutdown, released with the application.
  std::unique_ptr<TPortKeeper> Keeper GUARDED_BY(Lock);
  std::string PageMac GUARDED_BY(Lock);  // the MAC text the pages show
  TSocketSession* RefreshSession GUARDED_BY(Lock) = nullptr;  // the MQTT side's refresh, while it runs

  // Set once the mode's progress lines are out: result lines wait for it, so
  // that a reply faster than the console never comes out first.
  TEventObject ProgressShown{TEventReset::kManual};
  TEventObject Pause;        // the pause between iterations; a result cuts it short

  // Main thread only: when the last iteration began, and when the process
  // last came back from a stop (SIGSTOP, a suspended machine), after which
  // the session gets a moment to read what came meanwhile.
  TClock::time_point LastIteration{};
  TClock::time_point ResumedAt{};
};

#endif  // VOLO_APP_VOLO_CTL_H_
