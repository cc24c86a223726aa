/*
 * Generates reproducible UDP traffic against the simulated controller and works out which session
 * events that traffic can account for. A TFloodPlan fixes all datagrams from a seed; SendFlood
 * sends them from inside a namespace, PossibleEvents counts the events they may cause, and
 * Unexplained sets recorded events against those counts. Sending happens on a short-lived thread
 * that enters the namespace before it opens its sockets, because a socket stays in the namespace
 * where it was created. ReadUdpCounters and UdpPortBound look at the calling thread's own
 * namespace.
 */
#include "tests/support/flood.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "protocol/packet.h"
#include "tests/support/load_test.h"
#include "tests/support/sim_lan.h"

namespace {

using TClock = std::chrono::steady_clock;

sockaddr_in ControllerAddress() {
  sockaddr_in Target{};
  Target.sin_family = AF_INET;
  Target.sin_port = htons(kFloodTargetPort);
  inet_pton(AF_INET, TSimLan::ControllerIp().c_str(), &Target.sin_addr);
  return Target;
}

}  // namespace

// setns moves only the calling thread, and nothing here moves it back; that is why SendFlood and
// SendOne call this on threads they then discard.
void EnterNamespace(const std::string& Name) {
  const int Fd = open(("/run/netns/" + Name).c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0 || setns(Fd, CLONE_NEWNET) != 0) throw std::runtime_error("cannot enter namespace " + Name);
  close(Fd);
}

TUdpCounters ReadUdpCounters() {
  // The path goes through thread-self because /proc/net follows the process's main thread, which
  // may be in another namespace.
  std::ifstream Snmp("/proc/thread-self/net/snmp");
  std::string Names;
  std::string Values;
  std::string Line;
  while (std::getline(Snmp, Line)) {
    // The file holds two lines with this prefix, first the column names, then the values. The
    // colon in the prefix keeps the UdpLite lines out.
    if (Line.rfind("Udp: ", 0) != 0) continue;
    if (Names.empty()) {
      Names = Line;
    } else {
      Values = Line;
      break;
    }
  }
  std::istringstream NameWords(Names);
  std::istringstream ValueWords(Values);
  std::string Name;
  std::string Value;
  NameWords >> Name;  // "Udp:"
  ValueWords >> Value;
  TUdpCounters Counters;
  // Names and values are paired by position, so the order of the kernel's columns does not matter:
  // "Udp: InDatagrams NoPorts" over "Udp: 7 0" sets InDatagrams to 7. Counters stay 0 if the file
  // cannot be read.
  while (NameWords >> Name && ValueWords >> Value) {
    if (Name == "InDatagrams") Counters.InDatagrams = std::stoll(Value);
    if (Name == "RcvbufErrors") Counters.RcvbufErrors = std::stoll(Value);
  }
  return Counters;
}

bool UdpPortBound(uint16_t Port) {
  std::ifstream Table("/proc/thread-self/net/udp");
  // The table shows ports as four hex digits after the address, so port 10000 is looked for as
  // ":2710 ". That takes seven of the eight bytes, with the terminating zero.
  char Wanted[8];
  std::snprintf(Wanted, sizeof Wanted, ":%04X ", Port);
  std::string Line;
  std::getline(Table, Line);  // the column names
  while (std::getline(Table, Line)) {
    std::istringstream Words(Line);
    std::string Slot;
    std::string Local;
    Words >> Slot >> Local;
    // Extracting the word dropped the blank behind it, so one is put back for Wanted to match.
    // This table lists IPv4 sockets only.
    if ((Local + " ").find(Wanted) != std::string::npos) return true;
  }
  return false;
}

std::vector<uint8_t> WithMac(std::vector<uint8_t> Bytes, const TMacAddress& Mac) {
  Bytes.insert(Bytes.end(), Mac.begin(), Mac.end());
  return Bytes;
}

TFloodPlan::TFloodPlan(int64_t Count, const std::vector<uint16_t>& SocketPortOpcodes, uint32_t Seed) {
  // The same seed gives the same datagrams only while the draws keep their number and order; an
  // added or moved draw changes everything after it.
  std::mt19937 Random(Seed);
  auto Byte = [&Random] { return static_cast<uint8_t>(Random() & 0xFF); };
  const uint16_t Replies[] = {kScanOpcode, kDiscoverOpcode, kSubscribeOpcode, kControlOpcode, kStateOpcode};
  Items.reserve(static_cast<std::size_t>(Count));
  for (int64_t I = 0; I < Count; ++I) {
    TFloodDatagram Datagram;
    Datagram.FromSocketPort = Random() % 2 == 0;
    const std::size_t Length = Random() % 65;
    std::vector<uint8_t>& Bytes = Datagram.Bytes;
    // Only ever lengthens Bytes; a Size at or below the present length changes nothing.
    auto PadTo = [&](std::size_t Size) {
      while (Bytes.size() < Size) Bytes.push_back(Byte());
    };
    switch (Random() % 4) {
      case 0:
        PadTo(Length);
        break;
      case 1:
        Bytes = {'h', 'd', 0, 6, 'q'};
        // The remainder is always below kMinReplySize, so the datagram is too short for a reply;
        // resize cuts the five bytes or fills up with zeros.
        Bytes.resize(Random() % kMinReplySize);
        break;
      case 2:
        // With a Length below 6 the datagram still has these six bytes, so its length byte then
        // disagrees with its real size.
        Bytes = {'h', 'd', 0, static_cast<uint8_t>(Length), 'x', Byte()};
        PadTo(Length);
        break;
      default: {
        const uint16_t Opcode = Replies[Random() % 5];
        // Another socket's MAC: 3C-... from the sockets' port, 0E-... from others.
        const TMacAddress Mac{
            static_cast<uint8_t>(Datagram.FromSocketPort ? 0x3C : 0x0E), Byte(), Byte(), Byte(), Byte(), Byte()};
        Bytes = WithMac({'h', 'd', 0, static_cast<uint8_t>(Length), static_cast<uint8_t>(Opcode >> 8),
                         static_cast<uint8_t>(Opcode & 0xFF), 0},
                        Mac);
        // Cut short (a scan reply under 13 bytes is refused) or padded.
        if (Length < Bytes.size()) Bytes.resize(std::max(Length, kMinReplySize));
        PadTo(Length);
        break;
      }
    }
    // The receiver reads bytes 4..5 of anything as the command, random bytes too.
    if (Datagram.FromSocketPort && Bytes.size() >= kMinReplySize) {
      const uint16_t Opcode = static_cast<uint16_t>(Bytes[4] << 8 | Bytes[5]);
      const bool Reply = std::find(std::begin(Replies), std::end(Replies), Opcode) != std::end(Replies);
      if (Reply &&
          std::find(SocketPortOpcodes.begin(), SocketPortOpcodes.end(), Opcode) == SocketPortOpcodes.end()) {
        Bytes[4] = Bytes[5] = 'k';  // "kk": no command of the protocol
      }
    }
    Items.push_back(std::move(Datagram));
  }
}

// Each datagram from the sockets' port is parsed with ReadReceivedPacket, and one that it refuses
// adds nothing. The keys must match the recorder's text to the letter, because Unexplained looks
// events up by the whole string. Scan and discover events name the sender's address, the others
// the session's host.
std::map<std::string, int64_t> TFloodPlan::PossibleEvents(const std::string& FloodIp, const std::string& Host) const {
  std::map<std::string, int64_t> Events;
  for (const TFloodDatagram& Datagram : Items) {
    if (!Datagram.FromSocketPort) continue;
    const std::optional<TReceivedPacket> Packet = ReadReceivedPacket(Datagram.Bytes.data(), Datagram.Bytes.size());
    if (!Packet) continue;
    const std::string State = std::to_string(Packet->State);
    switch (Packet->Opcode) {
      case kScanOpcode:
        ++Events["scanned " + FloodIp + " " + MacAddressToText(Packet->MacAddress) + " " + State];
        break;
      case kDiscoverOpcode:
        ++Events["discovered " + FloodIp];
        break;
      case kSubscribeOpcode:
        ++Events["subscribed " + Host];
        break;
      case kControlOpcode:
        ++Events["controlled " + Host + " " + State];
        break;
      case kStateOpcode:
        ++Events["state " + Host + " " + State];
        break;
      default:
        break;
    }
  }
  return Events;
}

int BoundUdpSocket(uint16_t Port) {
  const int Fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (Fd < 0) throw std::runtime_error("cannot open a UDP socket");
  const int On = 1;
  // Must come before bind to have any effect on it; it lets the port be shared with another socket
  // that sets the option too.
  setsockopt(Fd, SOL_SOCKET, SO_REUSEADDR, &On, sizeof On);
  sockaddr_in Local{};
  Local.sin_family = AF_INET;
  Local.sin_port = htons(Port);
  // The zeroed address in Local means any local address. On success the caller owns the descriptor
  // and has to close it.
  if (bind(Fd, reinterpret_cast<sockaddr*>(&Local), sizeof Local) != 0) {
    close(Fd);
    throw std::runtime_error("cannot bind UDP port " + std::to_string(Port));
  }
  return Fd;
}

TFloodResult SendFlood(const std::string& Namespace, const TFloodPlan& Plan) {
  TFloodResult Result;
  std::string Error;
  // An exception that left the thread's function would end the process, so its text is kept in
  // Error and thrown again by the caller's thread. Error and Result need no lock, since they are
  // read only after join.
  std::thread Sender([&] {
    try {
      EnterNamespace(Namespace);
      const int SocketPort = BoundUdpSocket(kFloodTargetPort);
      const int Others[2] = {BoundUdpSocket(kFloodOtherPort), BoundUdpSocket(0)};
      const sockaddr_in Target = ControllerAddress();
      const TClock::time_point Start = TClock::now();
      int64_t Turn = 0;
      for (const TFloodDatagram& Datagram : Plan.Datagrams()) {
        // Turn advances only for datagrams from other ports, so these alternate strictly between
        // the two sockets however many from the sockets' port lie between them.
        const int Fd = Datagram.FromSocketPort ? SocketPort : Others[Turn++ % 2];
        const ssize_t Sent = sendto(Fd, Datagram.Bytes.data(), Datagram.Bytes.size(), 0,
                                    reinterpret_cast<const sockaddr*>(&Target), sizeof Target);
        // An empty datagram counts as sent, since sendto then returns 0. A failed send is counted
        // and the flood goes on.
        if (Sent == static_cast<ssize_t>(Datagram.Bytes.size())) {
          ++Result.Sent;
        } else {
          ++Result.Failed;
        }
      }
      Result.Milliseconds = MillisecondsSince(Start);
      for (int Fd : {SocketPort, Others[0], Others[1]}) close(Fd);
    } catch (const std::exception& Failure) {
      Error = Failure.what();
    }
  });
  Sender.join();
  if (!Error.empty()) throw std::runtime_error(Error);
  return Result;
}

void SendOne(const std::string& Namespace, uint16_t SourcePort, const std::vector<uint8_t>& Bytes) {
  std::string Error;
  std::thread Sender([&] {
    try {
      EnterNamespace(Namespace);
      const int Fd = BoundUdpSocket(SourcePort);
      const sockaddr_in Target = ControllerAddress();
      const ssize_t Sent =
          sendto(Fd, Bytes.data(), Bytes.size(), 0, reinterpret_cast<const sockaddr*>(&Target), sizeof Target);
      close(Fd);
      // Unlike in a flood, a failed send is an error here, because a caller sending a single
      // datagram has no count to check.
      if (Sent != static_cast<ssize_t>(Bytes.size())) throw std::runtime_error("cannot send from " + Namespace);
    } catch (const std::exception& Failure) {
      Error = Failure.what();
    }
  });
  Sender.join();
  if (!Error.empty()) throw std::runtime_error(Error);
}

// Possible is taken by value because the counts are used up. If it allows an event twice and
// Events holds it three times, the third is reported.
std::vector<std::string> Unexplained(const std::vector<std::string>& Events, std::map<std::string, int64_t> Possible,
                                     const std::vector<std::string>& AlwaysPossible) {
  std::vector<std::string> Result;
  for (const std::string& Event : Events) {
    if (std::find(AlwaysPossible.begin(), AlwaysPossible.end(), Event) != AlwaysPossible.end()) continue;
    auto Where = Possible.find(Event);
    if (Where != Possible.end() && Where->second > 0) {
      --Where->second;
    } else if (Result.size() < 5) {
      Result.push_back(Event);
    }
  }
  return Result;
}

