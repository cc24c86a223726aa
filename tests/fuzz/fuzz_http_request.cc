// Fuzzes one HTTP request end to end: raw bytes go over a loopback connection
// to a TCommandServer in the fuzzer's own network namespace, through the
// listener's connection code to the request handler, and the answer is
// checked as it comes off the wire. The stand-in front end answers every command at once.
//
// Input: one byte that picks the server (odd: with Basic credentials
// "guest:secret", even: without), then the bytes sent. When the codec finds
// them an incomplete request, the client then shuts its side, so that the
// request ends at once instead of at the read time-out; a whole request keeps
// the connection open, as a client that waits for its answer does (the
// server drops a command whose client has ended its side).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "http/command_server.h"
#include "http/server/http_codec.h"
#include "protocol/mac_address.h"
#include "tests/fuzz/private_network.h"

namespace {

constexpr int32_t kOpenPort = 8080;
constexpr int32_t kGuardedPort = 8081;
// Far more than a request needs here; a server that neither answers nor
// closes within it has hung.
constexpr int kAnswerWaitMs = 4000;
const char* const kMac = "7A-76-19-0B-94-28";

void Fail(const std::string& What) {
  std::fprintf(stderr, "fuzz_http_request: %s\n", What.c_str());
  std::abort();
}

// Started once and kept for the fuzzer's life.
TCommandServer* StartServer(int32_t Port, bool Guarded) {
  auto* Server = new TCommandServer(Port, "127.0.0.1");
  if (Guarded) Server->SetCredentials("guest", "secret");
  Server->PageMac = [] { return std::string(kMac); };
  // Like the front end it reads the MAC text, so an unreadable one fails the
  // command (answered with 500); every other command is answered at once.
  Server->OnCommand = [](const TSocketCommand& Command, const std::shared_ptr<TCommandReply>& Reply) {
    if (Command.Kind == TSocketCommand::kScan) {
      Reply->Answer(std::string("{\"result\": true, \"ip\": \"127.0.0.1\", \"mac\": \"") + kMac +
                    "\", \"state\": \"on\"}");
      return;
    }
    MacAddressFromText(Command.MacAddress);
    Reply->Answer("{\"result\": true}");
  };
  Server->Start();
  return Server;
}

// Waits until Deadline for Events on Fd; false when they did not come.
// libFuzzer's timer signal interrupts system calls here (EINTR): they go on.
bool WaitFor(int Fd, short Events, std::chrono::steady_clock::time_point Deadline) {
  for (;;) {
    const auto Left =
        std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
    if (Left.count() <= 0) return false;
    pollfd Ready{Fd, Events, 0};
    const int Count = poll(&Ready, 1, static_cast<int>(Left.count()));
    if (Count > 0) return true;
    if (Count < 0 && errno != EINTR) Fail(std::string("poll: ") + std::strerror(errno));
  }
}

// True when the server reads Request as incomplete. It reads on at the
// pause for 100-continue, as the connection does.
bool IsIncomplete(const std::string& Request) {
  THTTPRequestParser Parser(8 * 1024, 64 * 1024);
  const std::size_t Taken = Parser.Put(Request);
  if (Parser.State() == THTTPParseState::kHeadComplete) {
    Parser.ReadBody();
    Parser.Put(std::string_view(Request).substr(Taken));
  }
  return Parser.State() == THTTPParseState::kIncomplete;
}

// Sends Request and gives everything the server sent until it closed.
std::string Exchange(int32_t Port, const std::string& Request) {
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerWaitMs);
  const int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Fd < 0) Fail(std::string("cannot open a socket: ") + std::strerror(errno));
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_port = htons(static_cast<uint16_t>(Port));
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0) {
    // An interrupted connect goes on in the background.
    int Error = errno;
    if (Error == EINTR && WaitFor(Fd, POLLOUT, Deadline)) {
      socklen_t Size = sizeof Error;
      getsockopt(Fd, SOL_SOCKET, SO_ERROR, &Error, &Size);
    }
    if (Error != 0) Fail(std::string("cannot connect: ") + std::strerror(Error));
  }
  // The server may answer and close before it has read everything (431):
  // a failed send is no fault.
  std::size_t Sent = 0;
  while (Sent < Request.size()) {
    const ssize_t Done = send(Fd, Request.data() + Sent, Request.size() - Sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (Done < 0 && (errno == EINTR || (errno == EAGAIN && WaitFor(Fd, POLLOUT, Deadline)))) continue;
    if (Done <= 0) break;
    Sent += static_cast<std::size_t>(Done);
  }
  // Shut at once for an incomplete request, else once the answer comes, so
  // that the server need not linger for what more the client might send.
  bool Shut = IsIncomplete(Request);
  if (Shut) shutdown(Fd, SHUT_WR);
  std::string Reply;
  for (;;) {
    if (!WaitFor(Fd, POLLIN, Deadline)) {
      Fail("the server neither answered nor closed within " + std::to_string(kAnswerWaitMs) + " ms");
    }
    char Buffer[4096];
    const ssize_t Got = recv(Fd, Buffer, sizeof Buffer, MSG_DONTWAIT);
    if (Got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (Got <= 0) break;  // closed, or reset after an early answer
    Reply.append(Buffer, static_cast<std::size_t>(Got));
    if (!Shut) {
      shutdown(Fd, SHUT_WR);
      Shut = true;
    }
  }
  close(Fd);
  return Reply;
}

// An answer is whole: a known status, "Connection: close", and exactly the
// body its Content-Length gives (none for HEAD). It may follow one interim
// "100 Continue", which clients read over.
void CheckAnswer(const std::string& Request, const std::string& Answer) {
  std::string Reply = Answer;
  if (Reply.compare(0, kHTTPContinueAnswer.size(), kHTTPContinueAnswer) == 0) {
    Reply.erase(0, kHTTPContinueAnswer.size());
    if (Reply.empty()) Fail("an interim answer without the final one");
  }
  if (Reply.empty()) return;  // closed without an answer: an incomplete request
  static const std::set<std::string> kKnown = {"200", "400", "401", "405", "413", "414", "431", "500", "503"};
  if (Reply.compare(0, 9, "HTTP/1.1 ") != 0 || kKnown.count(Reply.substr(9, 3)) == 0) Fail("bad status line");
  const std::size_t HeadEnd = Reply.find("\r\n\r\n");
  if (HeadEnd == std::string::npos) Fail("no end of the header block");
  const std::string Head = Reply.substr(0, HeadEnd + 2);
  const std::string Body = Reply.substr(HeadEnd + 4);
  if (Head.find("\r\nConnection: close\r\n") == std::string::npos) Fail("no \"Connection: close\"");
  const std::size_t Field = Head.find("\r\nContent-Length: ");
  if (Field == std::string::npos) Fail("no Content-Length");
  const std::size_t Length = std::strtoul(Head.c_str() + Field + 18, nullptr, 10);
  const bool IsHead = Request.compare(0, 5, "HEAD ") == 0;
  if (Body.size() != Length && !(IsHead && Body.empty())) Fail("body length differs from Content-Length");
}

TCommandServer* OpenServer = nullptr;
TCommandServer* GuardedServer = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*Argc*/, char*** /*Argv*/) {
  EnterPrivateNetwork();
  OpenServer = StartServer(kOpenPort, false);
  GuardedServer = StartServer(kGuardedPort, true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1) return 0;
  const int32_t Port = (Data[0] & 1) != 0 ? kGuardedPort : kOpenPort;
  const std::string Request(reinterpret_cast<const char*>(Data + 1), Size - 1);
  CheckAnswer(Request, Exchange(Port, Request));
  return 0;
}
