// Datagram floods into the simulated LAN's controller: the plan of a flood
// (TFloodPlan, made up front from a seed), sending it or single datagrams
// from inside a socket's namespace, the controller namespace's UDP counters,
// and which session events a flood can explain.
//
// Every datagram goes to the controller (TSimLan::ControllerIp()) at the
// sockets' port kFloodTargetPort, from inside a namespace of a simulated LAN:
// nothing reaches the machine's own network. The senders run on threads of
// their own that enter the namespace, so the caller stays where it is; the
// counters and the port table are those of the calling thread's namespace.
// Failures to enter a namespace or to open a socket throw std::runtime_error.
// All functions are reentrant; a TFloodPlan is a plain value, constant once
// made, and may be read from any thread.
#ifndef VOLO_TESTS_SUPPORT_FLOOD_H_
#define VOLO_TESTS_SUPPORT_FLOOD_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "protocol/mac_address.h"

// The controller's port that floods and single datagrams go to, and the
// other source port that a flood's datagrams come from besides a free one.
constexpr uint16_t kFloodTargetPort = 10000;
constexpr uint16_t kFloodOtherPort = 10001;

// Moves the calling thread into the network namespace Name.
void EnterNamespace(const std::string& Name);

// The UDP counters of the calling thread's network namespace.
struct TUdpCounters {
  int64_t InDatagrams = 0;
  int64_t RcvbufErrors = 0;
};
TUdpCounters ReadUdpCounters();

// True while a UDP socket of the calling thread's namespace is bound to Port.
bool UdpPortBound(uint16_t Port);

// Bytes followed by the six bytes of Mac.
std::vector<uint8_t> WithMac(std::vector<uint8_t> Bytes, const TMacAddress& Mac);

struct TFloodDatagram {
  bool FromSocketPort = false;  // from kFloodTargetPort, else from another port
  std::vector<uint8_t> Bytes;
};

// TFloodPlan: the datagrams of one flood, made up front from a seed. Half come
// from the sockets' port, half from other ports. Each is one of: random bytes
// of a random length 0..64; a datagram shorter than any reply; an unknown
// command; the header of a reply (scan, discover, subscribe, control, state)
// for another socket's MAC, cut short or padded with random bytes to a random
// length. From the sockets' port only the replies in SocketPortCommands come
// (whatever bytes 4..5 of a datagram hold); the others come from other ports
// only, where none counts.
class TFloodPlan {
 public:
  TFloodPlan(int64_t Count, const std::vector<uint16_t>& SocketPortCommands, uint32_t Seed);

  const std::vector<TFloodDatagram>& Datagrams() const { return Items; }

  // How often each handler call may happen, as a TSessionRecorder writes it, for a
  // session whose Host is Host while the flood comes from FloodIp. Datagrams
  // may be lost, so a call may happen less often, never more.
  std::map<std::string, int64_t> PossibleEvents(const std::string& FloodIp, const std::string& Host) const;

 private:
  std::vector<TFloodDatagram> Items;
};

struct TFloodResult {
  int64_t Sent = 0;
  int64_t Failed = 0;
  int64_t Milliseconds = 0;
};

// Opens a UDP socket bound to Port (0: a free one) in the calling thread's
// namespace, with SO_REUSEADDR.
int BoundUdpSocket(uint16_t Port);

// Sends Plan's datagrams to the controller from inside Namespace, as fast as
// they go: those of the sockets' port from a socket bound to it, the others
// in turn from kFloodOtherPort and from a free port.
TFloodResult SendFlood(const std::string& Namespace, const TFloodPlan& Plan);

// Sends one datagram to the controller from SourcePort inside Namespace;
// throws std::runtime_error when it cannot be sent whole.
void SendOne(const std::string& Namespace, uint16_t SourcePort, const std::vector<uint8_t>& Bytes);

// The events that no datagram sent could have caused (at most five of them):
// each of Events not in AlwaysPossible uses up one of its count in Possible.
std::vector<std::string> Unexplained(const std::vector<std::string>& Events, std::map<std::string, int64_t> Possible,
                                     const std::vector<std::string>& AlwaysPossible);

#endif  // VOLO_TESTS_SUPPORT_FLOOD_H_
