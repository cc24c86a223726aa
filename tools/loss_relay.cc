// LossRelay: a lossy radio on one link of the simulated LAN, for the tests and
// benchmarks that try switching over Wi-Fi that loses datagrams.
//
//   LossRelay --between IF1 IF2 [--loss PERCENT] [--delay-ms N]
//             [--jitter-ms N] [--seed N] [--ready FILE]
//
// It runs in a namespace of its own that holds two interfaces, one towards the
// controller and one towards the LAN's bridge, and copies every Ethernet frame
// that arrives on one out of the other, as a bridge would. It is the only way
// between the two, so everything the controller sends or gets passes it. Of the
// IPv4 UDP datagrams it drops PERCENT in each direction, each one by chance,
// and it holds every datagram it passes back for a delay drawn evenly from
// N - jitter to N + jitter milliseconds, each on its own, so that datagrams may
// overtake one another as on a radio. Other frames (ARP above all) pass at
// once and are never dropped: the loss is that of the datagrams alone.
//
// A frame read from an interface may carry a UDP checksum that the sending
// side left to its hardware to finish; the relay writes the whole checksum of
// every UDP datagram it passes.
//
// It runs until SIGTERM or SIGINT, then writes one line to standard output,
// "LossRelay: IF1>IF2 passed N dropped N, IF2>IF1 passed N dropped N", and
// exits with status 0; bad options give status 2, an interface it cannot open
// status 1. Needs root (packet sockets).
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <queue>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/lan_tool.h"

namespace {

using TClock = std::chrono::steady_clock;
using TBytes = std::vector<uint8_t>;

struct TRelayOptions {
  std::array<std::string, 2> Interfaces;
  int LossPercent = 0;
  int DelayMs = 0;
  int JitterMs = 0;
  uint32_t Seed = 1;
  std::string ReadyPath;
};

std::optional<TRelayOptions> ParseOptions(int Argc, char** Argv) {
  TRelayOptions Options;
  for (int I = 1; I < Argc; ++I) {
    const std::string Name = Argv[I];
    if (Name == "--between") {
      if (I + 2 >= Argc) return std::nullopt;
      Options.Interfaces = {Argv[I + 1], Argv[I + 2]};
      I += 2;
      continue;
    }
    if (I + 1 >= Argc) return std::nullopt;
    const std::string Value = Argv[++I];
    std::optional<int> Number;
    if (Name == "--loss") {
      Number = ParseNumber(Value, 0, 100);
      Options.LossPercent = Number.value_or(0);
    } else if (Name == "--delay-ms") {
      Number = ParseNumber(Value, 0, 60000);
      Options.DelayMs = Number.value_or(0);
    } else if (Name == "--jitter-ms") {
      Number = ParseNumber(Value, 0, 60000);
      Options.JitterMs = Number.value_or(0);
    } else if (Name == "--seed") {
      Number = ParseNumber(Value, 0, 999999999);
      Options.Seed = static_cast<uint32_t>(Number.value_or(0));
    } else if (Name == "--ready") {
      Options.ReadyPath = Value;
      Number = 0;
    }
    if (!Number) return std::nullopt;
  }
  if (Options.Interfaces[0].empty() || Options.Interfaces[1].empty()) return std::nullopt;
  if (Options.JitterMs > Options.DelayMs) return std::nullopt;
  return Options;
}

std::runtime_error SystemError(const std::string& What) { return std::runtime_error(What + ": " + std::strerror(errno)); }

// A packet socket that reads and writes whole frames of one interface, every
// frame that arrives there, whoever it is addressed to.
int OpenInterface(const std::string& Name) {
  const unsigned Index = if_nametoindex(Name.c_str());
  if (Index == 0) throw SystemError("no interface " + Name);
  const int Fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL));
  if (Fd < 0) throw SystemError("packet socket");
  sockaddr_ll Address{};
  Address.sll_family = AF_PACKET;
  Address.sll_protocol = htons(ETH_P_ALL);
  Address.sll_ifindex = static_cast<int>(Index);
  packet_mreq Promiscuous{};
  Promiscuous.mr_ifindex = static_cast<int>(Index);
  Promiscuous.mr_type = PACKET_MR_PROMISC;
  if (bind(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) != 0 ||
      setsockopt(Fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &Promiscuous, sizeof(Promiscuous)) != 0) {
    const std::runtime_error Error = SystemError("cannot open interface " + Name);
    close(Fd);
    throw Error;
  }
  return Fd;
}

constexpr std::size_t kEthernetHeader = 14;

// The offset of the UDP header when Frame is an IPv4 UDP datagram (and not a
// fragment of one), else none.
std::optional<std::size_t> UdpOffset(const TBytes& Frame) {
  if (Frame.size() < kEthernetHeader + 20 || Frame[12] != 0x08 || Frame[13] != 0x00) return std::nullopt;
  const std::size_t HeaderLength = (Frame[kEthernetHeader] & 0x0F) * 4u;
  const bool Fragment = ((Frame[kEthernetHeader + 6] & 0x3F) | Frame[kEthernetHeader + 7]) != 0;
  if (Frame[kEthernetHeader + 9] != IPPROTO_UDP || Fragment || HeaderLength < 20) return std::nullopt;
  if (Frame.size() < kEthernetHeader + HeaderLength + 8) return std::nullopt;
  return kEthernetHeader + HeaderLength;
}

// Writes the UDP checksum of the datagram at Offset over its pseudo-header,
// header and data.
void WriteUdpChecksum(TBytes& Frame, std::size_t Offset) {
  const std::size_t Length = (static_cast<std::size_t>(Frame[Offset + 4]) << 8) | Frame[Offset + 5];
  if (Length < 8 || Offset + Length > Frame.size()) return;  // not ours to mend
  Frame[Offset + 6] = 0;
  Frame[Offset + 7] = 0;
  uint32_t Sum = IPPROTO_UDP + static_cast<uint32_t>(Length);
  auto AddWords = [&Sum, &Frame](std::size_t From, std::size_t Count) {
    for (std::size_t I = 0; I < Count; I += 2) {
      Sum += static_cast<uint32_t>(Frame[From + I]) << 8;
      if (I + 1 < Count) Sum += Frame[From + I + 1];
    }
  };
  AddWords(kEthernetHeader + 12, 8);  // source and destination addresses
  AddWords(Offset, Length);
  while (Sum >> 16) Sum = (Sum & 0xFFFF) + (Sum >> 16);
  uint16_t Checksum = static_cast<uint16_t>(~Sum);
  if (Checksum == 0) Checksum = 0xFFFF;  // 0 would mean "no checksum"
  Frame[Offset + 6] = static_cast<uint8_t>(Checksum >> 8);
  Frame[Offset + 7] = static_cast<uint8_t>(Checksum & 0xFF);
}

struct THeldFrame {
  TClock::time_point Due;
  uint64_t Order;  // among frames due at once, the one read first goes first
  int Way;         // 0: out of the second interface, 1: out of the first
  TBytes Frame;

  bool operator>(const THeldFrame& Other) const {
    return Due != Other.Due ? Due > Other.Due : Order > Other.Order;
  }
};

class TRelay {
 public:
  explicit TRelay(const TRelayOptions& Options)
      : Options(Options), Random(Options.Seed), Fds{OpenInterface(Options.Interfaces[0]), OpenInterface(Options.Interfaces[1])} {
    sigset_t Signals;
    sigemptyset(&Signals);
    sigaddset(&Signals, SIGTERM);
    sigaddset(&Signals, SIGINT);
    sigprocmask(SIG_BLOCK, &Signals, nullptr);
    SignalFd = signalfd(-1, &Signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (SignalFd < 0) throw SystemError("signalfd");
  }
  TRelay(const TRelay&) = delete;
  TRelay& operator=(const TRelay&) = delete;
  ~TRelay() {
    for (int Fd : {Fds[0], Fds[1], SignalFd}) close(Fd);
  }

  void Run() {
    for (;;) {
      const TClock::time_point Now = TClock::now();
      while (!Held.empty() && Held.top().Due <= Now) {
        const THeldFrame& Next = Held.top();
        // A frame the interface cannot take is lost, as on a radio.
        (void)send(Fds[1 - Next.Way], Next.Frame.data(), Next.Frame.size(), 0);
        Held.pop();
      }
      int WaitMs = -1;
      if (!Held.empty()) {
        WaitMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(Held.top().Due - Now).count());
      }
      std::array<pollfd, 3> Polled{{{Fds[0], POLLIN, 0}, {Fds[1], POLLIN, 0}, {SignalFd, POLLIN, 0}}};
      if (poll(Polled.data(), Polled.size(), WaitMs) < 0 && errno != EINTR) throw SystemError("poll");
      if (Polled[2].revents != 0) return;
      for (int Way = 0; Way < 2; ++Way) {
        if (Polled[static_cast<std::size_t>(Way)].revents != 0) ReadAll(Way);
      }
    }
  }

  void Report() const {
    std::printf("LossRelay: %s>%s passed %lu dropped %lu, %s>%s passed %lu dropped %lu\n",
                Options.Interfaces[0].c_str(), Options.Interfaces[1].c_str(), Passed[0], Dropped[0],
                Options.Interfaces[1].c_str(), Options.Interfaces[0].c_str(), Passed[1], Dropped[1]);
    std::fflush(stdout);
  }

 private:
  // Reads every frame waiting on interface Way and drops, holds or passes it.
  void ReadAll(int Way) {
    for (;;) {
      TBytes Frame(65536);
      sockaddr_ll From{};
      socklen_t FromLength = sizeof(From);
      const ssize_t Size = recvfrom(Fds[static_cast<std::size_t>(Way)], Frame.data(), Frame.size(), 0,
                                    reinterpret_cast<sockaddr*>(&From), &FromLength);
      if (Size < 0) return;  // nothing more for now
      // What the relay itself sends out of this interface is no arrival.
      if (From.sll_pkttype == PACKET_OUTGOING) continue;
      Frame.resize(static_cast<std::size_t>(Size));
      const std::optional<std::size_t> Udp = UdpOffset(Frame);
      if (!Udp) {
        (void)send(Fds[static_cast<std::size_t>(1 - Way)], Frame.data(), Frame.size(), 0);
        continue;
      }
      if (std::uniform_int_distribution<int>(0, 99)(Random) < Options.LossPercent) {
        ++Dropped[Way];
        continue;
      }
      ++Passed[Way];
      WriteUdpChecksum(Frame, *Udp);
      const int DelayMs =
          std::uniform_int_distribution<int>(Options.DelayMs - Options.JitterMs, Options.DelayMs + Options.JitterMs)(Random);
      Held.push({TClock::now() + std::chrono::milliseconds(DelayMs), NextOrder++, Way, std::move(Frame)});
    }
  }

  const TRelayOptions Options;
  std::mt19937 Random;
  std::array<int, 2> Fds;
  int SignalFd = -1;
  std::priority_queue<THeldFrame, std::vector<THeldFrame>, std::greater<>> Held;
  uint64_t NextOrder = 0;
  std::array<unsigned long, 2> Passed{};
  std::array<unsigned long, 2> Dropped{};
};

}  // namespace

int main(int Argc, char** Argv) {
  const std::optional<TRelayOptions> Options = ParseOptions(Argc, Argv);
  if (!Options) {
    std::cerr << "usage: LossRelay --between IF1 IF2 [--loss PERCENT] [--delay-ms N]\n"
                 "                 [--jitter-ms N] [--seed N] [--ready FILE]\n";
    return 2;
  }
  try {
    TRelay Relay(*Options);
    if (!Options->ReadyPath.empty()) WriteReady(Options->ReadyPath);
    Relay.Run();
    Relay.Report();
  } catch (const std::exception& Error) {
    std::cerr << "LossRelay: " << Error.what() << '\n';
    return 1;
  }
  return 0;
}
