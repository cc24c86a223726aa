// Throughput and latency of the HTTP control server.
//
//   http_bench                  starts a THTTPServer on 127.0.0.1 and prints
//                               help-page requests per second with one request
//                               per connection at concurrency 1 and 8, then
//                               the latency of /scan requests whose stand-in
//                               application answers at once, and of /.
//   http_bench NAME=IP:PORT/PATH ...
//                               the same load on running servers, PATH (the
//                               page) fetched from each in turn, so that two
//                               servers are measured by the same client.
// Every run is bounded in time and count and stops by itself.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>

#include "http/http_server.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using TClock = std::chrono::steady_clock;

constexpr auto RunTime = std::chrono::seconds(3);
constexpr int32_t LatencyCount = 500;

int32_t FreePort() {
  asio::io_context Io;
  tcp::acceptor Acceptor(Io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return Acceptor.local_endpoint().port();
}

// Where the load goes.
struct TTarget {
  std::string Name = "THTTPServer";
  std::string Address = "127.0.0.1";
  int32_t Port = 0;
  std::string Page = "/";
};

// One request on its own connection, read to the server's close; true for a 200.
bool Fetch(asio::io_context& Io, const TTarget& Target, const std::string& Request) {
  boost::system::error_code Error;
  tcp::socket Socket(Io);
  Socket.connect(tcp::endpoint(asio::ip::make_address(Target.Address), static_cast<uint16_t>(Target.Port)), Error);
  if (Error) return false;
  asio::write(Socket, asio::buffer(Request), Error);
  if (Error) return false;
  std::string Reply;
  asio::read(Socket, asio::dynamic_buffer(Reply), Error);
  return Error == asio::error::eof && Reply.rfind("HTTP/1.1 200 ", 0) == 0;
}

std::string Request(const std::string& Path) {
  return "GET " + Path + " HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
}

void HelpPageThroughput(const TTarget& Target, int32_t Concurrency) {
  std::atomic<int64_t> Done{0};
  std::atomic<int64_t> Failed{0};
  const TClock::time_point Deadline = TClock::now() + RunTime;
  const TClock::time_point Start = TClock::now();
  std::vector<std::thread> Clients;
  for (int32_t I = 0; I < Concurrency; ++I) {
    Clients.emplace_back([&] {
      asio::io_context Io;
      while (TClock::now() < Deadline) (Fetch(Io, Target, Request(Target.Page)) ? Done : Failed)++;
    });
  }
  for (std::thread& Client : Clients) Client.join();
  const double Seconds = std::chrono::duration<double>(TClock::now() - Start).count();
  std::printf("%s help page, concurrency %d: %lld requests in %.2f s = %.0f requests/s (%lld failed)\n",
              Target.Name.c_str(), Concurrency,
              static_cast<long long>(Done.load()), Seconds, static_cast<double>(Done.load()) / Seconds,
              static_cast<long long>(Failed.load()));
}

void Latency(const TTarget& Server, const std::string& Target) {
  asio::io_context Io;
  std::vector<double> Millis;
  int32_t Failed = 0;
  const TClock::time_point Deadline = TClock::now() + RunTime;
  while (static_cast<int32_t>(Millis.size()) + Failed < LatencyCount && TClock::now() < Deadline) {
    const TClock::time_point Start = TClock::now();
    if (Fetch(Io, Server, Request(Target))) {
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

// NAME=IP:PORT/PATH
TTarget ParseTarget(const std::string& Text) {
  TTarget Target;
  const std::size_t Equals = Text.find('=');
  const std::size_t Colon = Text.find(':', Equals + 1);
  const std::size_t Slash = Text.find('/', Colon + 1);
  if (Equals == std::string::npos || Colon == std::string::npos || Slash == std::string::npos) {
    throw std::invalid_argument("expected NAME=IP:PORT/PATH, got " + Text);
  }
  Target.Name = Text.substr(0, Equals);
  Target.Address = Text.substr(Equals + 1, Colon - Equals - 1);
  Target.Port = std::stoi(Text.substr(Colon + 1, Slash - Colon - 1));
  Target.Page = Text.substr(Slash);
  return Target;
}

}  // namespace

int main(int argc, char* argv[]) {
  try {
    if (argc > 1) {
      std::vector<TTarget> Targets;
      for (int I = 1; I < argc; ++I) Targets.push_back(ParseTarget(argv[I]));
      for (int32_t Concurrency : {1, 8}) {
        for (const TTarget& Target : Targets) HelpPageThroughput(Target, Concurrency);
      }
      return 0;
    }
    TTarget Target;
    Target.Port = FreePort();
    THTTPServer* Server = new THTTPServer(Target.Port, 15, "127.0.0.1");
    Server->OnCommand = [Server](const std::string&, const std::string& Command) {
      if (Command == "scan") Server->SetResponse("{\"result\": true}");
    };
    Server->Start();
    std::printf("THTTPServer on 127.0.0.1:%d, one request per connection\n", Target.Port);
    HelpPageThroughput(Target, 1);
    HelpPageThroughput(Target, 8);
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
