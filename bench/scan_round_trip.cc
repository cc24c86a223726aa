// The round trip of one scan: a scan request broadcast from a plain UDP
// socket on the sockets' port, to the first reply that comes back. It is the
// floor of any read a controller makes, the socket's own time to answer
// included, which a ping does not count. Run it in a namespace of the
// simulated LAN while nothing else holds the port.
//   scan_round_trip [COUNT [BROADCAST_ADDRESS [PAUSE_MS]]]
// PAUSE_MS (10 unless given) is the rest before each scan: a scan after a
// second's rest meets a machine whose cores have gone idle, as the control
// request of a switch does after its pause.
// Prints the median in milliseconds on a line of its own, then the minimum,
// the maximum and the count to standard error. Every wait is bounded.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "protocol/packet.h"

namespace {

using TClock = std::chrono::steady_clock;
constexpr uint16_t kSocketsPort = 10000;
constexpr int kReplyWaitMs = 500;

}  // namespace

int main(int argc, char* argv[]) {
  const int Count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
  const std::string Broadcast = argc > 2 ? argv[2] : "192.0.2.255";
  const int PauseMs = argc > 3 ? std::max(0, std::atoi(argv[3])) : 10;
  const int Fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int On = 1;
  sockaddr_in Local{};
  Local.sin_family = AF_INET;
  Local.sin_port = htons(kSocketsPort);
  sockaddr_in To = Local;
  if (Fd < 0 || setsockopt(Fd, SOL_SOCKET, SO_BROADCAST, &On, sizeof On) != 0 ||
      bind(Fd, reinterpret_cast<const sockaddr*>(&Local), sizeof Local) != 0 ||
      inet_pton(AF_INET, Broadcast.c_str(), &To.sin_addr) != 1) {
    std::perror("scan_round_trip");
    return 1;
  }
  const std::vector<uint8_t> Request = ScanRequest();
  std::vector<double> Millis;
  for (int I = 0; I < Count; ++I) {
    // A pause between scans, as between a client's requests.
    std::this_thread::sleep_for(std::chrono::milliseconds(PauseMs));
    const TClock::time_point Start = TClock::now();
    if (sendto(Fd, Request.data(), Request.size(), 0, reinterpret_cast<const sockaddr*>(&To), sizeof To) < 0) continue;
    // The first datagram that is not our own broadcast coming back.
    uint8_t Reply[512];
    pollfd Wait{Fd, POLLIN, 0};
    while (poll(&Wait, 1, kReplyWaitMs) == 1) {
      const ssize_t Size = recv(Fd, Reply, sizeof Reply, 0);
      if (Size > static_cast<ssize_t>(Request.size())) {
        Millis.push_back(std::chrono::duration<double, std::milli>(TClock::now() - Start).count());
        break;
      }
    }
    // Late replies of this scan do not count for the next one.
    while (recv(Fd, Reply, sizeof Reply, MSG_DONTWAIT) > 0) {
    }
  }
  close(Fd);
  if (Millis.empty()) {
    std::fprintf(stderr, "scan_round_trip: no reply to %d scans\n", Count);
    return 1;
  }
  std::sort(Millis.begin(), Millis.end());
  std::printf("%.3f\n", Millis[Millis.size() / 2]);
  std::fprintf(stderr, "scan round trip over %zu of %d scans: median %.3f ms, min %.3f ms, max %.3f ms\n", Millis.size(),
               Count, Millis[Millis.size() / 2], Millis.front(), Millis.back());
  return 0;
}
