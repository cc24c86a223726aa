// Throughput, CPU time and latency of the HTTP control server.
//
//   http_bench                  starts a TCommandServer on 127.0.0.1 and prints
//                               help-page requests per second with one request
//                               per connection at concurrency 1, 8 and 50, then
//                               the latency of /scan requests whose stand-in
//                               application answers at once, and of /.
//   http_bench [--rounds N] [--seconds S] [--client-threads T] NAME=IP:PORT/PATH[@PID,PID...] ...
//                               the same load on running servers, PATH (the
//                               page) fetched from each in turn, round after
//                               round with the servers' order alternating, so
//                               that two servers are measured by the same client
//                               under the same conditions. With PIDs it also
//                               prints the CPU time those processes spent per
//                               request. Ends with a table of medians and, for
//                               each server, the median of its rounds' rates
//                               over the last server's in the same round.
//
// The client keeps Concurrency connections in flight on epoll loops of its
// own (like wrk), on T threads (1 unless told; each with a loop and a share
// of the connections); the table of medians gives its own CPU time per
// request beside the servers'. Every run
// is bounded in time and count and stops by itself.
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include "http/command_server.h"
#include "http/json_answer.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using TClock = std::chrono::steady_clock;

constexpr int32_t kLatencyCount = 500;
const int32_t kConcurrencies[] = {1, 8, 50};

int32_t FreePort() {
  asio::io_context Io;
  tcp::acceptor Acceptor(Io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return Acceptor.local_endpoint().port();
}

// Where the load goes, and which processes serve it.
struct TTarget {
  std::string Name = "TCommandServer";
  std::string Address = "127.0.0.1";
  int32_t Port = 0;
  std::string Page = "/";
  std::vector<int32_t> Pids;
};

std::string Request(const std::string& Path) {
  return "GET " + Path + " HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
}

// User plus system CPU seconds that the processes have spent so far.
double CpuSeconds(const std::vector<int32_t>& Pids) {
  double Ticks = 0;
  for (int32_t Pid : Pids) {
    std::ifstream Stat("/proc/" + std::to_string(Pid) + "/stat");
    std::string Line;
    std::getline(Stat, Line);
    const std::size_t Paren = Line.rfind(')');
    if (Paren == std::string::npos) continue;
    std::istringstream Fields(Line.substr(Paren + 2));
    std::string Field;
    // Fields 3.. follow the name; utime and stime are fields 14 and 15.
    for (int32_t I = 3; I <= 13 && Fields >> Field; ++I) {
    }
    double User = 0;
    double System = 0;
    Fields >> User >> System;
    Ticks += User + System;
  }
  return Ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// User plus system CPU seconds that this process (the client) has spent so far.
double ClientCpuSeconds() {
  rusage Usage{};
  getrusage(RUSAGE_SELF, &Usage);
  auto Seconds = [](const timeval& Time) { return static_cast<double>(Time.tv_sec) + static_cast<double>(Time.tv_usec) / 1e6; };
  return Seconds(Usage.ru_utime) + Seconds(Usage.ru_stime);
}

// One client thread's share of the load: Connections slots on an epoll loop
// of its own, each of which connects, sends the request, reads to the close
// and starts again until Deadline. It makes no system call that the exchange
// does not need (like wrk), so that the client's own CPU time, which shares
// the machine with the server, stays small.
class TLoadLoop {
 public:
  TLoadLoop(const sockaddr_in& Where, const std::string& Bytes, TClock::time_point Deadline, int32_t Connections)
      : Where(Where), Bytes(Bytes), Deadline(Deadline), Slots(static_cast<std::size_t>(Connections)),
        Epoll(::epoll_create1(EPOLL_CLOEXEC)) {
    if (Epoll < 0) throw std::runtime_error("epoll_create1 failed");
  }
  ~TLoadLoop() {
    for (TSlot& Slot : Slots) {
      if (Slot.Fd >= 0) ::close(Slot.Fd);
    }
    ::close(Epoll);
  }
  TLoadLoop(const TLoadLoop&) = delete;
  TLoadLoop& operator=(const TLoadLoop&) = delete;

  void Run() {
    for (TSlot& Slot : Slots) Open(Slot);
    std::array<epoll_event, 64> Events{};
    while (InFlight > 0) {
      const int64_t Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TClock::now()).count();
      // Past the deadline the exchanges in flight still end (the servers end
      // them), but a stuck one ends the run a second later.
      const int Count = ::epoll_wait(Epoll, Events.data(), static_cast<int>(Events.size()),
                                     static_cast<int>(std::max<int64_t>(Left, 0) + 1000));
      if (Count == 0 && TClock::now() >= Deadline + std::chrono::seconds(1)) break;
      for (int I = 0; I < Count; ++I) Handle(Slots[Events[I].data.u32], Events[I].events);
    }
  }

  int64_t Done = 0;
  int64_t Failed = 0;

 private:
  struct TSlot {
    int Fd = -1;
    std::size_t Sent = 0;
    std::size_t Read = 0;
    std::array<char, 13> Status{};  // the reply's first bytes: "HTTP/1.1 200 "
  };

  void Open(TSlot& Slot) {
    if (TClock::now() >= Deadline) return;
    Slot = TSlot();
    Slot.Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (Slot.Fd < 0) throw std::runtime_error("socket failed");
    ++InFlight;
    if (::connect(Slot.Fd, reinterpret_cast<const sockaddr*>(&Where), sizeof(Where)) != 0 && errno != EINPROGRESS) {
      return Finish(Slot, false);
    }
    // Edge-triggered: one registration serves the connect, the send and
    // every read; close takes it away.
    epoll_event Event{};
    Event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    Event.data.u32 = static_cast<uint32_t>(&Slot - Slots.data());
    if (::epoll_ctl(Epoll, EPOLL_CTL_ADD, Slot.Fd, &Event) != 0) throw std::runtime_error("epoll_ctl failed");
  }

  void Handle(TSlot& Slot, uint32_t Events) {
    if (Slot.Fd < 0) return;
    if (Slot.Sent < Bytes.size() && (Events & EPOLLOUT) != 0) {
      const ssize_t Sent = ::send(Slot.Fd, Bytes.data() + Slot.Sent, Bytes.size() - Slot.Sent, MSG_NOSIGNAL);
      if (Sent < 0 && errno != EAGAIN) return Finish(Slot, false);
      if (Sent > 0) Slot.Sent += static_cast<std::size_t>(Sent);
    }
    if ((Events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0) return;
    std::array<char, 4096> Buffer;
    for (;;) {
      const ssize_t Got = ::recv(Slot.Fd, Buffer.data(), Buffer.size(), 0);
      if (Got > 0) {
        const std::size_t Keep = std::min(Slot.Status.size() - std::min(Slot.Read, Slot.Status.size()), static_cast<std::size_t>(Got));
        std::copy_n(Buffer.data(), Keep, Slot.Status.data() + Slot.Read);
        Slot.Read += static_cast<std::size_t>(Got);
        continue;
      }
      if (Got == 0) {
        const std::string_view Ok = "HTTP/1.1 200 ";
        return Finish(Slot, Slot.Sent == Bytes.size() && std::string_view(Slot.Status.data(), Slot.Status.size()) == Ok);
      }
      if (errno == EAGAIN) return;
      return Finish(Slot, false);
    }
  }

  void Finish(TSlot& Slot, bool Ok) {
    ::close(Slot.Fd);
    Slot.Fd = -1;
    --InFlight;
    (Ok ? Done : Failed)++;
    Open(Slot);
  }

  const sockaddr_in Where;
  const std::string& Bytes;
  const TClock::time_point Deadline;
  std::vector<TSlot> Slots;
  int32_t InFlight = 0;
  const int Epoll;
};

struct TFigures {
  double RequestsPerSecond = 0;
  double CpuMicrosPerRequest = 0;  // 0 without PIDs
  double ClientMicrosPerRequest = 0;
  int64_t Failed = 0;
};

TFigures PageThroughput(const TTarget& Target, int32_t Concurrency, std::chrono::milliseconds RunTime,
                        int32_t ClientThreads) {
  sockaddr_in Where{};
  Where.sin_family = AF_INET;
  Where.sin_port = htons(static_cast<uint16_t>(Target.Port));
  if (::inet_pton(AF_INET, Target.Address.c_str(), &Where.sin_addr) != 1) {
    throw std::invalid_argument("not an IPv4 address: " + Target.Address);
  }
  const std::string Bytes = Request(Target.Page);
  // Each client thread runs a loop of its own with its share of the
  // connections, and counts on its own.
  const int32_t Threads = std::max(1, std::min(ClientThreads, Concurrency));
  const TClock::time_point Start = TClock::now();
  const double CpuBefore = CpuSeconds(Target.Pids);
  const double ClientBefore = ClientCpuSeconds();
  std::vector<std::unique_ptr<TLoadLoop>> Loops;
  for (int32_t T = 0; T < Threads; ++T) {
    const int32_t Share = Concurrency / Threads + (T < Concurrency % Threads ? 1 : 0);
    Loops.push_back(std::make_unique<TLoadLoop>(Where, Bytes, Start + RunTime, Share));
  }
  {
    std::vector<std::jthread> Running;  // joined as the block ends, however it ends
    for (int32_t T = 1; T < Threads; ++T) Running.emplace_back([&Loops, T] { Loops[T]->Run(); });
    Loops[0]->Run();
  }
  int64_t Done = 0;
  int64_t Failed = 0;
  for (const std::unique_ptr<TLoadLoop>& Loop : Loops) {
    Done += Loop->Done;
    Failed += Loop->Failed;
  }
  const double Seconds = std::chrono::duration<double>(TClock::now() - Start).count();
  const double Cpu = CpuSeconds(Target.Pids) - CpuBefore;
  const double ClientCpu = ClientCpuSeconds() - ClientBefore;
  TFigures Figures;
  Figures.RequestsPerSecond = static_cast<double>(Done) / Seconds;
  if (!Target.Pids.empty() && Done > 0) Figures.CpuMicrosPerRequest = Cpu * 1e6 / static_cast<double>(Done);
  if (Done > 0) Figures.ClientMicrosPerRequest = ClientCpu * 1e6 / static_cast<double>(Done);
  Figures.Failed = Failed;
  std::printf("%s page, concurrency %d: %lld requests in %.2f s = %.0f requests/s, %.1f us CPU per request (%lld failed)\n",
              Target.Name.c_str(), Concurrency, static_cast<long long>(Done), Seconds, Figures.RequestsPerSecond,
              Figures.CpuMicrosPerRequest, static_cast<long long>(Failed));
  std::fflush(stdout);
  return Figures;
}

double Median(std::vector<double> Values) {
  if (Values.empty()) return 0;
  std::sort(Values.begin(), Values.end());
  const std::size_t Middle = Values.size() / 2;
  return Values.size() % 2 == 1 ? Values[Middle] : (Values[Middle - 1] + Values[Middle]) / 2;
}

// Rounds of every concurrency on every target, the targets' order alternating
// from round to round; then the medians side by side, with each target's rate
// as a ratio of the last target's (the reference).
void CompareTargets(const std::vector<TTarget>& Targets, int32_t Rounds, std::chrono::milliseconds RunTime,
                    int32_t ClientThreads) {
  std::map<std::pair<std::string, int32_t>, std::vector<TFigures>> Runs;
  for (int32_t Round = 0; Round < Rounds; ++Round) {
    std::printf("round %d\n", Round + 1);
    for (int32_t Concurrency : kConcurrencies) {
      for (std::size_t I = 0; I < Targets.size(); ++I) {
        const TTarget& Target = Targets[Round % 2 == 0 ? I : Targets.size() - 1 - I];
        Runs[{Target.Name, Concurrency}].push_back(PageThroughput(Target, Concurrency, RunTime, ClientThreads));
      }
    }
  }
  std::printf("\nmedians of %d rounds of %.1f s each\n", Rounds, static_cast<double>(RunTime.count()) / 1000);
  std::printf("%-12s %5s %12s %12s %12s %10s\n", "server", "conns", "requests/s", "us CPU/req", "client us", "ratio");
  const std::string& Reference = Targets.back().Name;
  for (int32_t Concurrency : kConcurrencies) {
    auto MedianOf = [&](const std::string& Name, auto Field) {
      std::vector<double> Values;
      for (const TFigures& Figures : Runs[{Name, Concurrency}]) Values.push_back(Figures.*Field);
      return Median(Values);
    };
    // Each round's rate against the reference's in the same round: the
    // machine's drift from round to round cancels out.
    auto PairedRatio = [&](const std::string& Name) {
      const std::vector<TFigures>& Mine = Runs[{Name, Concurrency}];
      const std::vector<TFigures>& Theirs = Runs[{Reference, Concurrency}];
      std::vector<double> Ratios;
      for (std::size_t I = 0; I < Mine.size() && I < Theirs.size(); ++I) {
        if (Theirs[I].RequestsPerSecond > 0) Ratios.push_back(Mine[I].RequestsPerSecond / Theirs[I].RequestsPerSecond);
      }
      return Median(Ratios);
    };
    for (const TTarget& Target : Targets) {
      const double Rate = MedianOf(Target.Name, &TFigures::RequestsPerSecond);
      std::printf("%-12s %5d %12.0f %12.1f %12.1f %10.2f\n", Target.Name.c_str(), Concurrency, Rate,
                  MedianOf(Target.Name, &TFigures::CpuMicrosPerRequest),
                  MedianOf(Target.Name, &TFigures::ClientMicrosPerRequest), PairedRatio(Target.Name));
    }
  }
}

void Latency(const TTarget& Server, const std::string& Target) {
  asio::io_context Io;
  std::vector<double> Millis;
  int32_t Failed = 0;
  const TClock::time_point Deadline = TClock::now() + std::chrono::seconds(3);
  const tcp::endpoint Where(asio::ip::make_address(Server.Address), static_cast<uint16_t>(Server.Port));
  while (static_cast<int32_t>(Millis.size()) + Failed < kLatencyCount && TClock::now() < Deadline) {
    const TClock::time_point Start = TClock::now();
    boost::system::error_code Error;
    tcp::socket Socket(Io);
    Socket.connect(Where, Error);
    if (!Error) asio::write(Socket, asio::buffer(Request(Target)), Error);
    std::string Reply;
    if (!Error) asio::read(Socket, asio::dynamic_buffer(Reply), Error);
    if (Error == asio::error::eof && Reply.rfind("HTTP/1.1 200 ", 0) == 0) {
      Millis.push_back(std::chrono::duration<double, std::milli>(TClock::now() - Start).count());
    } else {
      ++Failed;
    }
  }
  if (Millis.empty()) {
    std::printf("%s latency: no request succeeded (%d failed)\n", Target.c_str(), Failed);
    return;
  }
  std::sort(Millis.begin(), Millis.end());
  auto At = [&Millis](double Fraction) {
    return Millis[std::min(Millis.size() - 1, static_cast<std::size_t>(Fraction * static_cast<double>(Millis.size())))];
  };
  std::printf("%s latency over %zu requests: median %.3f ms, p90 %.3f ms, p99 %.3f ms, max %.3f ms (%d failed)\n",
              Target.c_str(), Millis.size(), At(0.5), At(0.9), At(0.99), Millis.back(), Failed);
}

// NAME=IP:PORT/PATH[@PID,PID...]
TTarget ParseTarget(const std::string& Text) {
  TTarget Target;
  const std::size_t Equals = Text.find('=');
  const std::size_t Colon = Text.find(':', Equals + 1);
  const std::size_t Slash = Text.find('/', Colon + 1);
  if (Equals == std::string::npos || Colon == std::string::npos || Slash == std::string::npos) {
    throw std::invalid_argument("expected NAME=IP:PORT/PATH[@PID,...], got " + Text);
  }
  const std::size_t At = Text.find('@', Slash);
  Target.Name = Text.substr(0, Equals);
  Target.Address = Text.substr(Equals + 1, Colon - Equals - 1);
  Target.Port = std::stoi(Text.substr(Colon + 1, Slash - Colon - 1));
  Target.Page = Text.substr(Slash, At == std::string::npos ? std::string::npos : At - Slash);
  if (At != std::string::npos) {
    std::istringstream Pids(Text.substr(At + 1));
    std::string Pid;
    while (std::getline(Pids, Pid, ',')) Target.Pids.push_back(std::stoi(Pid));
  }
  return Target;
}

}  // namespace

int main(int argc, char* argv[]) {
  try {
    int32_t Rounds = 1;
    int32_t ClientThreads = 1;
    std::chrono::milliseconds RunTime{3000};
    std::vector<TTarget> Targets;
    for (int I = 1; I < argc; ++I) {
      const std::string Arg = argv[I];
      if (Arg == "--rounds" && I + 1 < argc) {
        Rounds = std::max(1, std::stoi(argv[++I]));
      } else if (Arg == "--seconds" && I + 1 < argc) {
        RunTime = std::chrono::milliseconds(static_cast<int64_t>(std::stod(argv[++I]) * 1000));
      } else if (Arg == "--client-threads" && I + 1 < argc) {
        ClientThreads = std::max(1, std::stoi(argv[++I]));
      } else {
        Targets.push_back(ParseTarget(Arg));
      }
    }
    if (!Targets.empty()) {
      CompareTargets(Targets, Rounds, RunTime, ClientThreads);
      return 0;
    }
    TTarget Target;
    Target.Port = FreePort();
    Target.Pids.push_back(static_cast<int32_t>(getpid()));
    TCommandServer* Server = new TCommandServer(Target.Port, "127.0.0.1");
    Server->OnCommand = [](const TSocketCommand& Command, const std::shared_ptr<TCommandReply>& Reply) {
      if (Command.Kind == TSocketCommand::kScan) Reply->Answer(ResultAnswer(true));
    };
    Server->Start();
    std::printf("TCommandServer on 127.0.0.1:%d, one request per connection (CPU per request includes the client)\n",
                Target.Port);
    for (int32_t Concurrency : kConcurrencies) PageThroughput(Target, Concurrency, RunTime, ClientThreads);
    Latency(Target, "/scan");
    Latency(Target, "/");
    const auto Done = Server->Done();
    Server->Stop();
    Done->WaitFor(10000);
  } catch (const std::exception& Error) {
    std::fprintf(stderr, "http_bench: %s\n", Error.what());
    return 1;
  }
  return 0;
}
