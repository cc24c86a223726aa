// TPortTurn: the turn of one process at a UDP port, so that the socket
// sessions of different processes in one network namespace never have their
// receivers bound to the same port at once. With address reuse the kernel
// hands each unicast reply to just one of the bound receivers, so two
// overlapping controllers would take each other's replies.
//
// Everything lives in the abstract UNIX socket names of the network
// namespace (no file, no permission; the kernel frees a name when its holder
// closes it or dies), all beginning with "voloctl-udp-<port>":
//   "voloctl-udp-<port>"                   the turn: bound, as a datagram and
//                                          as a listening stream socket, by
//                                          its holder;
//   "voloctl-udp-<port>.wait.<asked>.<pid>" one run waiting, asked being when
//                                          it asked (monotonic clock, ns);
//   "voloctl-udp-<port>.held.<until>.<pid>" the deadline by which the holder
//                                          leaves the port.
//
// First come, first served: a run that finds the port free and no run of
// another process that asked earlier waiting takes the turn at once, with no
// wait name; a waiting run takes the turn once it is free and no run that
// asked earlier still waits (runs whose process is stopped do not
// count, nor runs that leave a free port untaken for a second). A run keeps
// waiting as long as the port changes hands in time: it gives up on a holder
// that overruns its published deadline by more than a second, and on a holder
// that publishes none (another program) or that is stopped once the run has
// waited its own WaitMs for it. Where /proc/net/unix cannot be read, a run
// only tries the turn again and again for WaitMs, asking who holds it once
// a second.
//
// Within one process the turn is shared: a TPortTurn for a port that the
// process already holds joins it at once, unless a run of another process
// waits for it (every waiting run asks who holds the turn, on the turn's
// listening socket, as soon as it sees it held, and a run without a view of
// the names once a second; a pending connection there tells the holder,
// without reading the names): then it waits until the
// process lets go (its last instance is destroyed) and asks in line, where
// the runs that asked before it go first, so that a process whose sessions
// follow one another without a gap does not keep the port from another
// process's runs. The names go when the last instance is
// destroyed. Two pieces of state are process-wide, kept in port_turn.cc:
// the count per port, under its own mutex, and the flag that CancelWaits
// sets.
//
// Ownership: an instance holds its share of the turn from construction to
// destruction. Thread-safety: instances may be made and destroyed on any
// threads at once.
#ifndef VOLO_PLATFORM_PORT_TURN_H_
#define VOLO_PLATFORM_PORT_TURN_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

// No turn at the port: its holder kept it, or the run ended first. The
// message names the holder where the system lets it be seen, e.g. "UDP port
// 10000 is held by process 4242 (VoloCtl, stopped): no turn within 15 s".
class EPortBusy : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How a run asks for the turn.
struct TTurnRequest {
  using TClock = std::chrono::steady_clock;

  // When the run asked: its place in the queue.
  TClock::time_point Asked = TClock::now();
  // How long it waits for a holder that publishes no deadline or is stopped
  // (with 0 it tries once when nothing is ahead).
  uint32_t WaitMs = 0;
  // How long it holds the turn at most, published to the runs that wait: it
  // must have left the port by then. 0 publishes nothing.
  uint32_t HoldMs = 0;
  // Asked every few milliseconds while the run waits for the turn itself or
  // for the process to let go; true ends the wait. Not asked while another
  // thread of the process takes the turn: that wait ends with that thread's
  // (it has the turn, gives up or is cancelled), or with CancelWaits.
  std::function<bool()> Cancelled;
};

class TPortTurn {
 public:
  // Takes the turn at Port as Request says. Throws EPortBusy when it gives
  // up or the wait is cancelled (Request.Cancelled, CancelWaits), and
  // std::system_error when the names cannot be made for another reason.
  TPortTurn(uint16_t Port, const TTurnRequest& Request);
  TPortTurn(const TPortTurn&) = delete;
  TPortTurn& operator=(const TPortTurn&) = delete;
  ~TPortTurn();

  // A share of the turn at Port that this process holds now, published as
  // held for at least HoldMs more (0 publishes nothing; a published deadline
  // is moved a second beyond, so that the shares that follow soon need no new
  // name); none, without any wait, when
  // the process holds no turn there, or a run of another process waits for
  // it. For keeping a turn, never for taking one.
  static std::unique_ptr<TPortTurn> Join(uint16_t Port, uint32_t HoldMs);

  // Publishes that the process leaves the port within HoldMs from now (as
  // Join does), where it has published an earlier deadline: for a share that
  // is kept longer than it first said.
  void HoldFor(uint32_t HoldMs);

  // The turn's listening socket, which becomes readable once a run of
  // another process that found the port held has asked who holds it (every
  // waiting run does so when it first sees a holder); it stays readable
  // until the process lets go. Valid while this instance lives.
  int AskedFd() const;

  // The abstract socket name of Port's turn, without its leading zero byte.
  static std::string NameOf(uint16_t Port);

  // The process is ending: every wait for a turn, now and later, gives up at
  // once with EPortBusy, so that no run outlasts a stop request by its wait.
  // Turns already held stay held. Safe from any thread.
  static void CancelWaits();

 private:
  struct TJoined {};
  // A share that Join has counted.
  TPortTurn(uint16_t Port, TJoined) : Port(Port) {}

  const uint16_t Port;
};

#endif  // VOLO_PLATFORM_PORT_TURN_H_
