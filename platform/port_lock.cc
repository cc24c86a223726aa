#include "platform/port_lock.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

using TClock = std::chrono::steady_clock;

// How often a waiting process tries the name again.
constexpr auto kRetryStep = std::chrono::milliseconds(10);

// What this process holds at one port.
struct THeld {
  int Fd = -1;          // the socket bound to the name; -1 while not held
  int Count = 0;        // the TPortTurn instances that share it
  bool Taking = false;  // one thread is trying to bind the name for all
};

// The process-wide count of turns. Never destroyed, so that a session still
// ending while the process exits finds it in place.
struct TRegistry {
  std::mutex Mutex;
  std::condition_variable Changed;
  std::map<uint16_t, THeld> Ports;  // protected by Mutex
  std::atomic<bool> Cancelled{false};
};

TRegistry& Registry() {
  static TRegistry* const Instance = new TRegistry;
  return *Instance;
}

// Binds Port's name once: the socket when it is ours, -1 when another holder
// has it.
int TryBind(uint16_t Port) {
  const int Fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (Fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open a UNIX socket");
  sockaddr_un Address{};
  Address.sun_family = AF_UNIX;
  const std::string Name = TPortTurn::NameOf(Port);
  // sun_path[0] stays 0: an abstract name, without a file.
  std::memcpy(Address.sun_path + 1, Name.data(), Name.size());
  const auto Size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + Name.size());
  if (bind(Fd, reinterpret_cast<const sockaddr*>(&Address), Size) == 0) return Fd;
  const int Code = errno;
  close(Fd);
  if (Code == EADDRINUSE) return -1;
  throw std::system_error(Code, std::generic_category(), "cannot take the turn at UDP port " + std::to_string(Port));
}

EPortBusy Busy(uint16_t Port, uint32_t WaitMs) {
  const std::string Wait = WaitMs % 1000 == 0 ? std::to_string(WaitMs / 1000) + " s" : std::to_string(WaitMs) + " ms";
  return EPortBusy("UDP port " + std::to_string(Port) + " is busy with another VoloCtl command: no turn within " + Wait);
}

EPortBusy EndedBeforeTurn(uint16_t Port) {
  return EPortBusy("UDP port " + std::to_string(Port) + " is busy with another VoloCtl command: the run ended before its turn");
}

}  // namespace

void TPortTurn::CancelWaits() {
  TRegistry& Shared = Registry();
  Shared.Cancelled.store(true);
  // Under the lock, so that a waiter cannot miss the flag between its test
  // and its wait.
  std::lock_guard<std::mutex> Lock(Shared.Mutex);
  Shared.Changed.notify_all();
}

std::string TPortTurn::NameOf(uint16_t Port) { return "voloctl-udp-" + std::to_string(Port); }

TPortTurn::TPortTurn(uint16_t APort, uint32_t WaitMs) : Port(APort) {
  const TClock::time_point Deadline = TClock::now() + std::chrono::milliseconds(WaitMs);
  TRegistry& Shared = Registry();
  std::unique_lock<std::mutex> Lock(Shared.Mutex);
  THeld& Held = Shared.Ports[Port];
  // Another thread of this process is taking the name: share its outcome.
  while (Held.Fd < 0 && Held.Taking && !Shared.Cancelled.load()) {
    if (Shared.Changed.wait_until(Lock, Deadline) == std::cv_status::timeout) break;
  }
  if (Held.Fd >= 0) {
    ++Held.Count;
    return;
  }
  if (Shared.Cancelled.load()) throw EndedBeforeTurn(Port);
  if (Held.Taking) throw Busy(Port, WaitMs);

  Held.Taking = true;
  Lock.unlock();  // never held while sleeping
  int Fd = -1;
  std::exception_ptr Error;
  try {
    while ((Fd = TryBind(Port)) < 0 && TClock::now() < Deadline && !Shared.Cancelled.load()) {
      std::this_thread::sleep_for(std::min<TClock::duration>(kRetryStep, Deadline - TClock::now()));
    }
  } catch (...) {
    Error = std::current_exception();
  }
  Lock.lock();
  Held.Taking = false;
  if (Fd >= 0) {
    Held.Fd = Fd;
    Held.Count = 1;
  }
  Shared.Changed.notify_all();
  if (Error) std::rethrow_exception(Error);
  if (Fd < 0) throw Shared.Cancelled.load() ? EndedBeforeTurn(Port) : Busy(Port, WaitMs);
}

TPortTurn::~TPortTurn() {
  TRegistry& Shared = Registry();
  std::lock_guard<std::mutex> Lock(Shared.Mutex);
  THeld& Held = Shared.Ports[Port];
  if (--Held.Count == 0) {
    close(Held.Fd);
    Held.Fd = -1;
  }
}
