#include "platform/port_turn.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/mutex.h"
#include "platform/unix_names.h"

namespace {

using TClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How often a waiting run looks at the queue again.
constexpr auto kPollStep = 10ms;
// How far a holder may overrun its published deadline.
constexpr auto kOverrunGrace = 1000ms;
// How long runs that asked earlier may leave a free port untaken.
constexpr auto kHandOverGrace = 1000ms;
// How often a run without a view of the queue asks who holds the turn.
constexpr auto kBlindAskEvery = 1000ms;
// How far beyond its own deadline a run that joins the process's turn moves
// the published one, when it must move it at all: the runs that join within
// that much after it need no new name.
constexpr auto kJoinedDeadlineAhead = 1000ms;

int64_t Nanoseconds(TClock::time_point Time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Time.time_since_epoch()).count();
}

TClock::time_point FromNanoseconds(int64_t Ns) { return TClock::time_point(std::chrono::nanoseconds(Ns)); }

// "15 s", or "300 ms" under a second and between whole seconds.
std::string Duration(std::chrono::milliseconds Time) {
  const int64_t Ms = std::max<int64_t>(Time.count(), 0);
  return Ms % 1000 == 0 || Ms > 1000 ? std::to_string((Ms + 500) / 1000) + " s" : std::to_string(Ms) + " ms";
}

// A "wait" or "held" name of the queue: its time and its process.
struct TEntry {
  int64_t Time = 0;
  pid_t Pid = 0;
};

// The queue at one port as the names show it.
struct TQueue {
  bool Held = false;       // the turn's name is bound
  uint64_t HeldInode = 0;  // the socket that holds it (the datagram one if there)
  std::vector<TEntry> Waits;
  std::vector<TEntry> Helds;
};

// "KIND.TIME.PID" after the turn's name and its ".".
std::optional<std::pair<std::string, TEntry>> ParseEntry(const std::string& Text) {
  const std::size_t First = Text.find('.');
  const std::size_t Second = First == std::string::npos ? First : Text.find('.', First + 1);
  if (Second == std::string::npos) return std::nullopt;
  try {
    std::size_t Used = 0;
    const std::string Time = Text.substr(First + 1, Second - First - 1);
    const std::string Pid = Text.substr(Second + 1);
    TEntry Entry{std::stoll(Time, &Used), 0};
    if (Used != Time.size()) return std::nullopt;
    Entry.Pid = static_cast<pid_t>(std::stol(Pid, &Used));
    if (Used != Pid.size()) return std::nullopt;
    return std::make_pair(Text.substr(0, First), Entry);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<TQueue> ReadQueue(const std::string& TurnName) {
  const std::optional<std::vector<TBoundName>> Names = ReadBoundNames(TurnName);
  if (!Names) return std::nullopt;
  TQueue Queue;
  for (const TBoundName& Bound : *Names) {
    if (Bound.Name == TurnName) {
      if (!Queue.Held || !Bound.Stream) Queue.HeldInode = Bound.Inode;
      Queue.Held = true;
      continue;
    }
    if (Bound.Name.size() <= TurnName.size() || Bound.Name[TurnName.size()] != '.') continue;
    const auto Entry = ParseEntry(Bound.Name.substr(TurnName.size() + 1));
    if (!Entry) continue;
    if (Entry->first == "wait") Queue.Waits.push_back(Entry->second);
    if (Entry->first == "held") Queue.Helds.push_back(Entry->second);
  }
  return Queue;
}

// What this process holds at one port.
struct THeld {
  int Dgram = -1;       // the turn's name, as a datagram socket; -1 while not held
  int Stream = -1;      // the turn's name, listening, so that waiters can see who holds it
  int Deadline = -1;    // the "held" name
  int64_t Until = 0;    // the deadline it publishes
  int Count = 0;        // the TPortTurn instances that share it
  bool Taking = false;  // one thread is waiting for the turn for all
};

// The process-wide count of turns. Never destroyed, so that a session still
// ending while the process exits finds it in place.
struct TRegistry {
  TMutex Mutex;
  std::condition_variable Changed;
  std::map<uint16_t, THeld> Ports GUARDED_BY(Mutex);
  std::atomic<bool> Cancelled{false};
};

TRegistry& Registry() {
  static TRegistry* const Instance = new TRegistry;
  return *Instance;
}

void CloseFd(int& Fd) {
  if (Fd >= 0) close(Fd);
  Fd = -1;
}

// True when a run of another process that asked before Asked waits in Queue
// (and is not stopped).
bool EarlierRunWaits(const TQueue& Queue, TClock::time_point Asked) {
  const int64_t Mine = Nanoseconds(Asked);
  const pid_t Self = getpid();
  for (const TEntry& Wait : Queue.Waits) {
    if (Wait.Pid == Self) continue;
    if (std::tie(Wait.Time, Wait.Pid) >= std::tie(Mine, Self)) continue;
    if (!IsProcessStopped(Wait.Pid)) return true;
  }
  return false;
}

// True when a run of another process waits for the turn that Held holds: a
// waiting run asks who holds the turn (connects to its listening socket,
// FindNameHolder) when it first sees it held, and a run without a view of
// the names once a second while the turn is not free; the connection stays
// pending until the process lets go. This look costs one system call (the
// names cost a read of /proc/net/unix), and a run that joins looks every
// time.
bool OthersWait(const THeld& Held) {
  pollfd Listener{Held.Stream, POLLIN, 0};
  return poll(&Listener, 1, 0) != 0;  // a failure, too, lets the others go first
}

// Publishes Until as the deadline of Held, in place of an earlier one.
void Publish(const std::string& TurnName, THeld& Held, int64_t Until) noexcept {
  int Fd = -1;
  try {
    Fd = BindAbstractName(TurnName + ".held." + std::to_string(Until) + "." + std::to_string(getpid()), SOCK_DGRAM);
  } catch (...) {
    // no memory for the name: as when it cannot be bound
  }
  if (Fd < 0) return;  // the waiters then wait their own time for us
  CloseFd(Held.Deadline);
  Held.Deadline = Fd;
  Held.Until = Until;
}

// Moves the deadline that Held publishes to Until (ns; 0: no deadline) and
// a little beyond, where it is earlier, so that the shares that come soon
// after need no new name.
void Extend(uint16_t Port, THeld& Held, int64_t Until) noexcept {
  if (Until > Held.Until && Held.Deadline >= 0) {
    Publish(TPortTurn::NameOf(Port), Held, Until + std::chrono::nanoseconds(kJoinedDeadlineAhead).count());
  }
}

// Counts one more share of the turn that the process holds, which must have
// left the port by Until.
void AddShare(uint16_t Port, THeld& Held, int64_t Until) noexcept {
  ++Held.Count;
  Extend(Port, Held, Until);
}

// One run's wait for the turn, on the thread that takes it for the process.
class TWait {
 public:
  TWait(uint16_t Port, const TTurnRequest& Request, const std::atomic<bool>& Cancelled)
      : Port(Port), TurnName(TPortTurn::NameOf(Port)), Request(Request), ProcessCancelled(Cancelled) {}

  TWait(const TWait&) = delete;
  TWait& operator=(const TWait&) = delete;
  ~TWait() {
    if (Entry >= 0) close(Entry);
  }

  // The turn's two sockets, or EPortBusy. The run's wait name is bound only
  // once it has to wait: a free port that no earlier run waits for is taken
  // at once, and no other run needs to see this one wait.
  std::pair<int, int> Take() {
    const TClock::time_point Start = TClock::now();
    for (;;) {
      if (Ended()) {
        throw EPortBusy(Busy() + ": the run ended before its turn");
      }
      const TClock::time_point Now = TClock::now();
      const std::optional<TQueue> Queue = ReadQueue(TurnName);
      if (!Queue) {
        // No view of the queue: try, as long as the run's own wait allows,
        // and ask who holds the turn now and then, as a run that sees the
        // queue does, so that a holder that keeps the turn between its
        // sessions lets go.
        if (const auto Turn = TryTake()) return *Turn;
        if (Now - Start >= std::chrono::milliseconds(Request.WaitMs)) GiveUp(Request.WaitMs);
        if (!LastAsked || Now - *LastAsked >= kBlindAskEvery) {
          LastAsked = Now;
          FindNameHolder(TurnName, 0);
        }
      } else if (!Queue->Held) {
        Holder = 0;
        HolderInode = 0;
        if (!FreeSince) FreeSince = Now;
        if (!EarlierRunWaits(*Queue) || Now - *FreeSince >= kHandOverGrace) {
          if (const auto Turn = TryTake()) return *Turn;
        }
      } else {
        FreeSince.reset();
        Watch(*Queue, Now);
      }
      if (!Queued) {
        Queued = true;
        Entry = BindAbstractName(TurnName + ".wait." + std::to_string(Nanoseconds(Request.Asked)) + "." +
                                     std::to_string(getpid()),
                                 SOCK_DGRAM);
      }
      std::this_thread::sleep_for(kPollStep);
    }
  }

 private:
  bool Ended() const { return ProcessCancelled.load() || (Request.Cancelled && Request.Cancelled()); }

  std::optional<std::pair<int, int>> TryTake() {
    const int Dgram = BindAbstractName(TurnName, SOCK_DGRAM);
    if (Dgram < 0) return Unavailable(errno);
    const int Stream = BindAbstractName(TurnName, SOCK_STREAM);
    if (Stream < 0) {
      const int Code = errno;
      close(Dgram);
      return Unavailable(Code);
    }
    return std::make_pair(Dgram, Stream);
  }

  std::optional<std::pair<int, int>> Unavailable(int Code) {
    if (Code == EADDRINUSE) return std::nullopt;
    throw std::system_error(Code, std::generic_category(), "cannot take the turn at UDP port " + std::to_string(Port));
  }

  bool EarlierRunWaits(const TQueue& Queue) const { return ::EarlierRunWaits(Queue, Request.Asked); }

  // Gives up when the holder has kept the port too long.
  void Watch(const TQueue& Queue, TClock::time_point Now) {
    if (Queue.HeldInode != HolderInode || Holder == 0) {
      if (Queue.HeldInode != HolderInode) HolderSince = Now;
      HolderInode = Queue.HeldInode;
      Holder = FindNameHolder(TurnName, HolderInode);
    }
    std::optional<TClock::time_point> Until;
    for (const TEntry& Held : Queue.Helds) {
      if (Held.Pid == Holder || (Holder == 0 && Queue.Helds.size() == 1)) Until = FromNanoseconds(Held.Time);
    }
    const bool Stopped = Holder != 0 && IsProcessStopped(Holder);
    // A running holder is given until its deadline; one that publishes none,
    // or is stopped, the run's own wait.
    TClock::time_point Limit = HolderSince + std::chrono::milliseconds(Request.WaitMs);
    bool Overrun = false;
    if (Until && (!Stopped || *Until + kOverrunGrace < Limit)) {
      Limit = *Until + kOverrunGrace;
      Overrun = true;
    }
    if (Now < Limit) return;
    if (!Overrun) GiveUp(Request.WaitMs);
    throw EPortBusy(Busy() + " beyond its deadline: no turn within " +
                    Duration(std::chrono::duration_cast<std::chrono::milliseconds>(Now - Request.Asked)));
  }

  [[noreturn]] void GiveUp(uint32_t WaitMs) {
    throw EPortBusy(Busy() + ": no turn within " + Duration(std::chrono::milliseconds(WaitMs)));
  }

  // "UDP port 10000 is held by process 4242 (VoloCtl, stopped)", as far as
  // it can be seen.
  std::string Busy() {
    const std::string Start = "UDP port " + std::to_string(Port);
    if (Holder == 0 && HolderInode == 0) {
      const std::optional<TQueue> Queue = ReadQueue(TurnName);
      if (Queue && !Queue->Held) return Start + " is busy with runs that asked before this one";
      if (Queue) Holder = FindNameHolder(TurnName, Queue->HeldInode);
    }
    if (Holder == 0) return Start + " is held by another process";
    const TProcessView View = ViewProcess(Holder);
    std::string Text = Start + " is held by process " + std::to_string(Holder);
    if (!View.Program.empty()) Text += " (" + View.Program + (View.Stopped ? ", stopped)" : ")");
    return Text;
  }

  const uint16_t Port;
  const std::string TurnName;
  const TTurnRequest& Request;
  const std::atomic<bool>& ProcessCancelled;

  bool Queued = false;        // the wait name has been asked for
  int Entry = -1;             // the wait name, once bound
  pid_t Holder = 0;           // the process that holds the turn, when known
  uint64_t HolderInode = 0;   // the holder's socket, to tell a new holder
  TClock::time_point HolderSince;
  std::optional<TClock::time_point> FreeSince;
  std::optional<TClock::time_point> LastAsked;  // without a view of the queue
};

}  // namespace

void TPortTurn::CancelWaits() {
  TRegistry& Shared = Registry();
  Shared.Cancelled.store(true);
  // Under the lock, so that a waiter cannot miss the flag between its test
  // and its wait.
  TMutexLock Lock(Shared.Mutex);
  Shared.Changed.notify_all();
}

std::string TPortTurn::NameOf(uint16_t Port) { return "voloctl-udp-" + std::to_string(Port); }

std::unique_ptr<TPortTurn> TPortTurn::Join(uint16_t Port, uint32_t HoldMs) {
  TRegistry& Shared = Registry();
  const TClock::time_point Asked = TClock::now();
  TMutexLock Lock(Shared.Mutex);
  THeld& Held = Shared.Ports[Port];
  if (Shared.Cancelled.load() || Held.Dgram < 0 || OthersWait(Held)) return nullptr;
  // Made before it counts: an allocation that fails leaves no count behind.
  std::unique_ptr<TPortTurn> Share(new TPortTurn(Port, TJoined{}));
  AddShare(Port, Held, HoldMs == 0 ? 0 : Nanoseconds(Asked + std::chrono::milliseconds(HoldMs)));
  return Share;
}

void TPortTurn::HoldFor(uint32_t HoldMs) {
  TRegistry& Shared = Registry();
  TMutexLock Lock(Shared.Mutex);
  Extend(Port, Shared.Ports[Port], Nanoseconds(TClock::now() + std::chrono::milliseconds(HoldMs)));
}

int TPortTurn::AskedFd() const {
  TRegistry& Shared = Registry();
  TMutexLock Lock(Shared.Mutex);
  return Shared.Ports[Port].Stream;
}

TPortTurn::TPortTurn(uint16_t Port, const TTurnRequest& Request) : Port(Port) {
  TRegistry& Shared = Registry();
  const int64_t Until = Request.HoldMs == 0 ? 0 : Nanoseconds(TClock::now() + std::chrono::milliseconds(Request.HoldMs));
  const auto Ended = [&Shared, &Request] {
    return Shared.Cancelled.load() || (Request.Cancelled && Request.Cancelled());
  };
  TMutexLock Lock(Shared.Mutex);
  THeld& Held = Shared.Ports[Port];
  for (;;) {
    // Another thread of this process is taking the turn: share its outcome.
    Shared.Mutex.Wait(Shared.Changed, [&] { return Held.Dgram >= 0 || !Held.Taking || Shared.Cancelled.load(); });
    if (Shared.Cancelled.load()) break;
    if (Held.Dgram < 0) break;
    // Held: joined at once, unless a run of another process waits for it.
    // This one then waits for the process to let go and asks in line, where
    // the runs that asked before it still go first.
    if (!OthersWait(Held)) {
      AddShare(Port, Held, Until);
      return;
    }
    if (Ended()) break;
    Shared.Mutex.WaitOnce(Shared.Changed, kPollStep);
  }
  if (Shared.Cancelled.load() || (Request.Cancelled && Request.Cancelled())) {
    throw EPortBusy("UDP port " + std::to_string(Port) + " is busy: the run ended before its turn");
  }

  Held.Taking = true;
  Lock.Unlock();  // never held while waiting
  std::optional<std::pair<int, int>> Turn;
  std::exception_ptr Error;
  try {
    Turn = TWait(Port, Request, Shared.Cancelled).Take();
  } catch (...) {
    Error = std::current_exception();
  }
  Lock.Lock();
  Held.Taking = false;
  if (Turn) {
    Held.Dgram = Turn->first;
    Held.Stream = Turn->second;
    Held.Count = 1;
    // The deadline counts from the turn on.
    if (Request.HoldMs > 0) {
      Publish(NameOf(Port), Held, Nanoseconds(TClock::now() + std::chrono::milliseconds(Request.HoldMs)));
    }
  }
  Shared.Changed.notify_all();
  if (Error) std::rethrow_exception(Error);
}

TPortTurn::~TPortTurn() {
  TRegistry& Shared = Registry();
  TMutexLock Lock(Shared.Mutex);
  THeld& Held = Shared.Ports[Port];
  if (--Held.Count == 0) {
    // The turn goes first and its deadline last, as it was published after
    // the turn: a waiter never sees the port held without the deadline, which
    // it would take for a holder that publishes none.
    CloseFd(Held.Stream);
    CloseFd(Held.Dgram);
    CloseFd(Held.Deadline);
    Held.Until = 0;
    Shared.Changed.notify_all();  // runs that wait for this process to let go
  }
}
