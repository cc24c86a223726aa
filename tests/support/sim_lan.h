// The simulated LAN for tests that talk to sockets: network namespaces joined
// by a bridge (made by tests/lan/simlan), simulated sockets (tools/SocketSim)
// in them, and processes run inside the controller's namespace. Nothing of it
// reaches the machine's own network. Needs root.
//
// Failures to set the LAN up or to start a process throw std::runtime_error,
// which fails the running test.
#ifndef VOLO_TESTS_SUPPORT_SIM_LAN_H_
#define VOLO_TESTS_SUPPORT_SIM_LAN_H_

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Paths of the built programs.
std::string SocketSimPath();
std::string VoloCtlPath();
std::string LossRelayPath();

// True when the calling thread is in a namespace made by a TSimLan (or by the
// LAN script). Session tests refuse to run anywhere else.
bool IsInSimulatedLan();

// True when the calling thread is in the network namespace of pid 1, the
// machine's own. Where pid 1's namespace cannot be read (a sandbox may hide
// it), every namespace but a simulated LAN's counts as the machine's own.
bool IsInRootNetNamespace();

// How a process run to its end went.
struct TRunResult {
  int ExitStatus = -1;    // -1 when a signal ended it
  bool TimedOut = false;  // killed because it ran past its time-out
  std::string Stdout;
  std::string Stderr;
  int ElapsedMs = 0;  // from start to end
};

// TProcess: a child process started in a network namespace, with its standard
// output and error collected by a reader thread as they come. The destructor
// kills the process if it still runs and reaps it. The kernel kills the child
// when the thread that started it ends first (a crashed test leaves none).
//
// Thread-safety: Stdout, Stderr and WaitForStdout may be called from any
// thread; Signal and Wait only by the owner.
class TProcess {
 public:
  // Starts Argv (Argv[0] a path) inside the named namespace of "ip netns", or
  // in the caller's namespace when Namespace is empty; standard input is
  // /dev/null. Throws std::runtime_error when it cannot start.
  TProcess(const std::string& Namespace, const std::vector<std::string>& Argv);
  TProcess(const TProcess&) = delete;
  TProcess& operator=(const TProcess&) = delete;
  ~TProcess();

  pid_t Pid() const { return Id; }
  // The output so far.
  std::string Stdout();
  std::string Stderr();
  // True once the output so far contains Text, false after TimeoutMs.
  bool WaitForStdout(const std::string& Text, int TimeoutMs);
  // Sends signal Number, unless the process has been reaped already.
  void Signal(int Number);
  // True when the process has ended (it is not reaped here).
  bool HasEnded() const;
  // Waits up to TimeoutMs for the end, kills the process after that, and
  // gives the result with all of the output.
  TRunResult Wait(int TimeoutMs);

 private:
  void Read();

  pid_t Id = -1;
  int ProcessFd = -1;  // pidfd: readable once the process has ended
  int OutFd = -1;      // read ends of the output pipes, owned by Reader
  int ErrFd = -1;
  int StopFd = -1;  // eventfd that tells Reader to drain and stop
  int64_t StartNs = 0;
  bool Reaped = false;
  TRunResult Result;  // set when reaped
  std::mutex Mutex;
  std::condition_variable OutputChanged;
  std::string OutText;  // protected by Mutex
  std::string ErrText;  // protected by Mutex
  std::thread Reader;
};

// One datagram as SocketSim logged it.
struct TLoggedDatagram {
  std::string SourceIp;
  int SourcePort = 0;
  std::string Hex;  // upper case, no separators
};

class TSimSocket;

// The state bytes ('1' on, '0' off) of the control requests that Socket has
// received, in order, a request repeated before its confirmation came
// counted once.
std::string ControlStates(const TSimSocket& Socket);

// TSimSocket: one running SocketSim. The destructor stops it.
// Not thread-safe.
class TSimSocket {
 public:
  // Use TSimLan::StartSocket. The simulator's log and ready files are
  // FileBase with ".log" and ".ready" appended.
  TSimSocket(const std::string& Namespace, const std::string& Ip, const std::string& FileBase,
             std::vector<std::string> Options);
  TSimSocket(const TSimSocket&) = delete;
  TSimSocket& operator=(const TSimSocket&) = delete;
  ~TSimSocket();

  const std::string& Ip() const { return Address; }
  pid_t Pid() const { return Process->Pid(); }
  // Every datagram received so far, in order.
  std::vector<TLoggedDatagram> Received() const;
  // Waits up to TimeoutMs until Count datagrams have been received; all so far.
  std::vector<TLoggedDatagram> WaitForReceived(size_t Count, int TimeoutMs) const;
  // Presses the simulator's button (SIGUSR1): it toggles its relay and
  // notifies its subscribers. True once it has, false after TimeoutMs.
  bool PressButton(int TimeoutMs);
  // Stops the simulator (SIGTERM) and waits for it; its exit status.
  int Kill();

 private:
  std::string Address;
  std::string LogPath;
  std::unique_ptr<TProcess> Process;
  int Presses = 0;
};

// A radio on the controller's link that loses and delays datagrams
// (tools/LossRelay): each UDP datagram is dropped with LossPercent % in each
// direction, and the others arrive DelayMs +- JitterMs late.
struct TLossyLink {
  int LossPercent = 0;
  int DelayMs = 20;
  int JitterMs = 10;
  uint32_t Seed = 1;  // the relay's chance: the same seed, the same draws
};

// TSimLan: one LAN with a controller namespace (192.0.2.1) and SocketCount
// socket namespaces (192.0.2.11 upward). Each instance has its own namespace
// prefix, so tests can run at the same time; the destructor removes every
// namespace, and a later instance removes those left by a process that died.
//
// Not thread-safe: create, use and destroy it on one thread.
class TSimLan {
 public:
  explicit TSimLan(int SocketCount);
  // The same, but the controller reaches the LAN's bridge only through a
  // LossRelay in namespace Prefix()-r, which loses and delays as Link says.
  TSimLan(int SocketCount, const TLossyLink& Link);
  TSimLan(const TSimLan&) = delete;
  TSimLan& operator=(const TSimLan&) = delete;
  ~TSimLan();

  const std::string& Prefix() const { return Name; }
  std::string Controller() const { return Name + "-c"; }
  std::string SocketNamespace(int Index) const;  // Index from 1
  static std::string ControllerIp() { return "192.0.2.1"; }
  std::string SocketIp(int Index) const;  // Index from 1

  // Moves the calling thread into the controller namespace until this LAN is
  // destroyed, for tests that open sockets in-process. Call it before creating
  // any socket or thread that must be inside. Throws when it cannot.
  void EnterController();

  // Starts SocketSim in socket namespace Index with the extra Options and
  // waits until it has bound its port.
  std::unique_ptr<TSimSocket> StartSocket(int Index, std::vector<std::string> Options = {});

  // Runs Argv in the controller namespace; kills it after TimeoutMs.
  TRunResult RunInController(const std::vector<std::string>& Argv, int TimeoutMs);

  // Starts a long-running process in the controller namespace.
  std::unique_ptr<TProcess> SpawnInController(const std::vector<std::string>& Argv);

  // Stops the relay of a lossy link and returns its report, "LossRelay:
  // c>lan passed N dropped N, lan>c passed N dropped N"; empty without a
  // relay. The controller is cut off from the LAN after it.
  std::string StopRelay();

 private:
  TSimLan(int SocketCount, const std::optional<TLossyLink>& Link);

  std::string Name;
  int SocketCount;
  std::string Directory;  // temporary files: the simulators' logs
  int SocketsStarted = 0;
  int OriginalNetFd = -1;  // the caller's namespace while inside the controller's
  std::unique_ptr<TProcess> Relay;  // of a lossy link, until StopRelay
};

#endif  // VOLO_TESTS_SUPPORT_SIM_LAN_H_
