// TPortTurn: the turn of one process at a UDP port, so that the socket
// sessions of different processes in one network namespace never have their
// receivers bound to the same port at once. With address reuse the kernel
// hands each unicast reply to just one of the bound receivers, so two
// overlapping controllers would take each other's replies.
//
// The turn is an abstract UNIX socket name, "voloctl-udp-<port>" (no file, no
// permission): such names live per network namespace, as UDP ports do, and the
// kernel frees the name when its holder closes it or dies. Within one process
// the turn is shared: every TPortTurn for a port that the process already
// holds joins it at once, and the name goes when the last of them is
// destroyed. The count per port is the one piece of process-wide state, kept
// in port_lock.cc under its own mutex.
//
// Ownership: an instance holds its share of the turn from construction to
// destruction. Thread-safety: instances may be made and destroyed on any
// threads at once.
#ifndef VOLO_PLATFORM_PORT_LOCK_H_
#define VOLO_PLATFORM_PORT_LOCK_H_

#include <cstdint>
#include <stdexcept>
#include <string>

// No turn at the port within the wait: another process kept it.
class EPortBusy : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TPortTurn {
 public:
  // Takes the turn at Port, waiting up to WaitMs while another process holds
  // it (trying again every few milliseconds; with 0, trying once). Throws
  // EPortBusy when the wait runs out or CancelWaits ends it,
  // std::system_error when the name cannot be made for any other reason.
  TPortTurn(uint16_t Port, uint32_t WaitMs);
  TPortTurn(const TPortTurn&) = delete;
  TPortTurn& operator=(const TPortTurn&) = delete;
  ~TPortTurn();

  // The abstract socket name of Port's turn, without its leading zero byte.
  static std::string NameOf(uint16_t Port);

  // The process is ending: every wait for a turn, now and later, gives up at
  // once with EPortBusy, so that no run outlasts a stop request by its wait.
  // Turns already held stay held. Safe from any thread.
  static void CancelWaits();

 private:
  const uint16_t Port;
};

#endif  // VOLO_PLATFORM_PORT_LOCK_H_
