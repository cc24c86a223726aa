// Throughput and latency of the HTTP control server on loopback.
//
// Starts a THTTPServer on 127.0.0.1 and prints help-page requests per second
// with one request per connection at concurrency 1 and 8, then the latency of
// /scan requests whose stand-in application answers at once. Every run is
// bounded in time and count and stops by itself.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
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

// One request on its own connection, read to the server's close; true for a 200.
bool Fetch(asio::io_context& Io, int32_t Port, const std::string& Request) {
  boost::system::error_code Error;
  tcp::socket Socket(Io);
  Socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(Port)), Error);
  if (Error) return false;
  asio::write(Socket, asio::buffer(Request), Error);
  if (Error) return false;
  std::string Reply;
  asio::read(Socket, asio::dynamic_buffer(Reply), Error);
  return Error == asio::error::eof && Reply.rfind("HTTP/1.1 200 ", 0) == 0;
}

std::string Request(const std::string& Target) {
  return "GET " + Target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

void HelpPageThroughput(int32_t Port, int32_t Concurrency) {
  std::atomic<int64_t> Done{0};
  std::atomic<int64_t> Failed{0};
  const TClock::time_point Deadline = TClock::now() + RunTime;
  const TClock::time_point Start = TClock::now();
  std::vector<std::thread> Clients;
  for (int32_t I = 0; I < Concurrency; ++I) {
    Clients.emplace_back([&] {
      asio::io_context Io;
      while (TClock::now() < Deadline) (Fetch(Io, Port, Request("/")) ? Done : Failed)++;
    });
  }
  for (std::thread& Client : Clients) Client.join();
  const double Seconds = std::chrono::duration<double>(TClock::now() - Start).count();
  std::printf("help page, concurrency %d: %lld requests in %.2f s = %.0f requests/s (%lld failed)\n", Concurrency,
              static_cast<long long>(Done.load()), Seconds, static_cast<double>(Done.load()) / Seconds,
              static_cast<long long>(Failed.load()));
}

void Latency(int32_t Port, const std::string& Target) {
  asio::io_context Io;
  std::vector<double> Millis;
  int32_t Failed = 0;
  const TClock::time_point Deadline = TClock::now() + RunTime;
  while (static_cast<int32_t>(Millis.size()) + Failed < LatencyCount && TClock::now() < Deadline) {
    const TClock::time_point Start = TClock::now();
    if (Fetch(Io, Port, Request(Target))) {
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

}  // namespace

int main() {
  try {
    const int32_t Port = FreePort();
    THTTPServer* Server = new THTTPServer(Port, 15, "127.0.0.1");
    Server->OnCommand = [Server](const std::string&, const std::string& Command) {
      if (Command == "scan") Server->SetResponse("{\"result\": true}");
    };
    Server->Start();
    std::printf("THTTPServer on 127.0.0.1:%d, one request per connection\n", Port);
    HelpPageThroughput(Port, 1);
    HelpPageThroughput(Port, 8);
    Latency(Port, "/scan");
    Latency(Port, "/");
    const auto Done = Server->Done();
    Server->Stop();
    Done->WaitFor(10000);
  } catch (const std::exception& Error) {
    std::fprintf(stderr, "http_bench: %s\n", Error.what());
    return 1;
  }
  return 0;
}
