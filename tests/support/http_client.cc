#include "tests/support/http_client.h"

#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include <boost/asio.hpp>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::string Lower(std::string Text) {
  for (char& C : Text) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  return Text;
}

std::string EncodeBase64(const std::string& Text) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string Result;
  std::size_t I = 0;
  // Groups of three bytes: "a:b" is 0x613A62, which splits into 24, 19, 41 and 34 and gives
  // "YTpi". Writing I + 2 on the left avoids an unsigned wrap for short texts.
  for (; I + 2 < Text.size(); I += 3) {
    const uint32_t Bits = (uint32_t(uint8_t(Text[I])) << 16) | (uint32_t(uint8_t(Text[I + 1])) << 8) | uint8_t(Text[I + 2]);
    for (int Shift = 18; Shift >= 0; Shift -= 6) Result += kAlphabet[(Bits >> Shift) & 63];
  }
  const std::size_t Rest = Text.size() - I;
  if (Rest > 0) {
    // The missing bytes count as zero bits and '=' fills the group: "a" gives "YQ==", "a:" gives
    // "YTo=".
    uint32_t Bits = uint32_t(uint8_t(Text[I])) << 16;
    if (Rest == 2) Bits |= uint32_t(uint8_t(Text[I + 1])) << 8;
    Result += kAlphabet[(Bits >> 18) & 63];
    Result += kAlphabet[(Bits >> 12) & 63];
    Result += Rest == 2 ? kAlphabet[(Bits >> 6) & 63] : '=';
    Result += '=';
  }
  return Result;
}

}  // namespace

std::string THttpReply::Header(const std::string& Name) const {
  for (const auto& [Key, Value] : Headers) {
    if (Lower(Key) == Lower(Name)) return Value;
  }
  return "";
}

bool THttpReply::HasHeader(const std::string& Name) const {
  for (const auto& Field : Headers) {
    if (Lower(Field.first) == Lower(Name)) return true;
  }
  return false;
}

THttpReply ParseReply(const std::string& Answer) {
  THttpReply Reply;
  std::string Raw = Answer;
  // An interim answer is dropped only once its blank line has come. A lone "HTTP/1.1 100 Continue"
  // with its blank line leaves Raw empty, so Interim is 1 and Complete stays false.
  for (std::size_t End; Raw.compare(0, 10, "HTTP/1.1 1") == 0 && (End = Raw.find("\r\n\r\n")) != std::string::npos;) {
    ++Reply.Interim;
    Raw.erase(0, End + 4);
  }
  const std::size_t HeadEnd = Raw.find("\r\n\r\n");
  if (HeadEnd == std::string::npos) return Reply;
  Reply.Complete = true;
  Reply.Body = Raw.substr(HeadEnd + 4);
  std::size_t LineStart = 0;
  bool First = true;
  // The bound takes in the CR LF at HeadEnd, so the find below always succeeds. With "HTTP/1.1 200
  // OK" and "A: b", HeadEnd is 21, lines start at 0 and 17, and 23 ends the loop.
  while (LineStart < HeadEnd + 2) {
    const std::size_t LineEnd = Raw.find("\r\n", LineStart);
    const std::string Line = Raw.substr(LineStart, LineEnd - LineStart);
    LineStart = LineEnd + 2;
    if (First) {
      First = false;
      Reply.StatusLine = Line;
      const std::size_t Space = Line.find(' ');
      if (Space != std::string::npos) Reply.Status = std::atoi(Line.c_str() + Space + 1);
      continue;
    }
    const std::size_t Colon = Line.find(':');
    if (Colon == std::string::npos) continue;
    const std::size_t ValueStart = Line.find_first_not_of(' ', Colon + 1);
    Reply.Headers.emplace_back(Line.substr(0, Colon), ValueStart == std::string::npos ? "" : Line.substr(ValueStart));
  }
  return Reply;
}

struct THttpTestConnection::TImpl {
  asio::io_context Io;
  tcp::socket Socket{Io};
  std::string Read;  // read by ReadUntil, not yet by ReadReply
};

THttpTestConnection::THttpTestConnection(int32_t Port) : Impl(std::make_unique<TImpl>()) {
  boost::system::error_code Error;
  Impl->Socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(Port)), Error);
  if (Error) throw std::runtime_error("connect to port " + std::to_string(Port) + ": " + Error.message());
}

THttpTestConnection::~THttpTestConnection() = default;

void THttpTestConnection::Send(const std::string& Bytes) {
  boost::system::error_code Error;
  asio::write(Impl->Socket, asio::buffer(Bytes), Error);
  if (Error) throw std::runtime_error("send: " + Error.message());
}

void THttpTestConnection::ShutdownSend() {
  boost::system::error_code Error;
  Impl->Socket.shutdown(tcp::socket::shutdown_send, Error);
  if (Error) throw std::runtime_error("shutdown: " + Error.message());
}

std::string THttpTestConnection::ReadUntil(const std::string& Text, uint32_t Milliseconds) {
  const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(Milliseconds);
  std::array<char, 4096> Chunk;
  // All the text is searched again after each chunk, so Text may straddle two reads. A timeout or
  // a close also ends the loop, so the result need not contain Text.
  while (Impl->Read.find(Text) == std::string::npos && std::chrono::steady_clock::now() < End) {
    bool Done = false;
    boost::system::error_code Failed;
    Impl->Socket.async_read_some(asio::buffer(Chunk), [&](boost::system::error_code Error, std::size_t Bytes) {
      Impl->Read.append(Chunk.data(), Bytes);
      Failed = Error;
      Done = true;
    });
    // An io_context that ran out of work stays stopped; without this, run_until would return at
    // once.
    Impl->Io.restart();
    Impl->Io.run_until(End);
    // The time ran out with the read still pending. Its handler refers to Chunk and other locals,
    // so it is cancelled and run before they go.
    if (!Done) {
      boost::system::error_code Ignored;
      Impl->Socket.cancel(Ignored);
      Impl->Io.restart();
      Impl->Io.run();
      break;
    }
    if (Failed) break;  // closed: nothing more comes
  }
  return Impl->Read;
}

THttpReply THttpTestConnection::ReadReply(uint32_t Milliseconds) {
  std::string Raw = std::move(Impl->Read);
  Impl->Read.clear();
  std::array<char, 4096> Chunk;
  bool Closed = false;
  // Each read starts the next, so one at most is pending and Chunk can be reused. The first error
  // ends the chain: the cancel below leaves Closed false, while an end of stream or a reset sets
  // it.
  std::function<void(boost::system::error_code, std::size_t)> OnRead = [&](boost::system::error_code Error,
                                                                            std::size_t Bytes) {
    Raw.append(Chunk.data(), Bytes);
    if (Error) {
      Closed = Error != asio::error::operation_aborted;
      return;
    }
    Impl->Socket.async_read_some(asio::buffer(Chunk), OnRead);
  };
  Impl->Socket.async_read_some(asio::buffer(Chunk), OnRead);
  Impl->Io.restart();
  Impl->Io.run_for(std::chrono::milliseconds(Milliseconds));
  // Not stopped means that the time ran out before the chain ended, with a read still referring to
  // the locals here.
  if (!Impl->Io.stopped()) {
    boost::system::error_code Ignored;
    Impl->Socket.cancel(Ignored);
    Impl->Io.restart();
    Impl->Io.run();
  }
  THttpReply Reply = ParseReply(Raw);
  // Independent of Complete: when the connection is still open, a complete header block may have
  // only part of its body after it.
  Reply.Closed = Closed;
  return Reply;
}

THttpReply SendRaw(int32_t Port, const std::string& Bytes, uint32_t Milliseconds) {
  THttpTestConnection Connection(Port);
  Connection.Send(Bytes);
  return Connection.ReadReply(Milliseconds);
}

std::string BuildRequest(const std::string& Method, const std::string& Target, const std::string& ExtraHeaders,
                         const std::string& Body) {
  // Nothing is checked: ExtraHeaders without its last CR LF would run into the line after it.
  std::string Request = Method + " " + Target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + ExtraHeaders;
  if (!Body.empty()) Request += "Content-Length: " + std::to_string(Body.size()) + "\r\n";
  return Request + "\r\n" + Body;
}

THttpReply HttpRequest(int32_t Port, const std::string& Method, const std::string& Target,
                       const std::string& ExtraHeaders, const std::string& Body) {
  return SendRaw(Port, BuildRequest(Method, Target, ExtraHeaders, Body));
}

std::string BasicAuthHeader(const std::string& UserName, const std::string& Password) {
  return "Authorization: Basic " + EncodeBase64(UserName + ":" + Password) + "\r\n";
}

TPageLoad::TPageLoad(int32_t Port, int32_t Count) {
  for (int32_t I = 0; I < Count; ++I) {
    Clients.emplace_back([this, Port, I] {
      const std::string Request = BuildRequest("GET", I % 7 == 0 ? "/mac" : "/help");
      while (!Stopped.load()) {
        try {
          THttpTestConnection Connection(Port);
          // For "/help" the first 20 bytes are exactly the request line with its CR LF; for "/mac"
          // they reach one byte into the Host line.
          Connection.Send(Request.substr(0, 20));
          std::this_thread::yield();
          Connection.Send(Request.substr(20));
          AnsweredCount += Connection.ReadReply(5000).Complete;
        } catch (const std::runtime_error&) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));  // refused, or reset
        }
      }
    });
  }
}

void TPageLoad::Stop() {
  Stopped = true;
  // A client finishes its current request first, so a join can take as long as ReadReply waits, up
  // to 5 seconds. The joinable test lets the destructor call Stop again.
  for (std::thread& Client : Clients) {
    if (Client.joinable()) Client.join();
  }
}

int32_t FindFreePort() {
  asio::io_context Io;
  tcp::acceptor Acceptor(Io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The kernel chose the port, but the acceptor closes on return and nothing reserves it: another
  // process may take it before the caller does.
  return Acceptor.local_endpoint().port();
}

bool WaitForRequestsRead(int32_t Port, std::size_t Connections, int64_t Milliseconds) {
  char Local[8];
  // Port 8080 becomes ":1F90". Compared with the local address, it picks the server's ends; the
  // clients' ends have it in the remote column.
  std::snprintf(Local, sizeof Local, ":%04X", static_cast<unsigned>(Port));
  const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(Milliseconds);
  // The table is opened anew each round to see current queues, and through thread-self because
  // network namespaces belong to threads.
  for (;;) {
    // "sl local rem st tx_queue:rx_queue ...", addresses and numbers in hex;
    // state 01 is ESTABLISHED.
    std::ifstream Table("/proc/thread-self/net/tcp");
    std::string Line;
    std::getline(Table, Line);  // the column names
    std::size_t Established = 0;
    bool Unread = false;
    while (std::getline(Table, Line)) {
      std::istringstream Fields(Line);
      std::string Slot, Address, Remote, State, Queues;
      Fields >> Slot >> Address >> Remote >> State >> Queues;
      if (!Address.ends_with(Local) || State != "01") continue;
      ++Established;
      // The part after the colon is the receive queue: "00000000:0000001A" means 26 bytes not yet
      // read.
      Unread = Unread || Queues.substr(Queues.find(':') + 1) != "00000000";
    }
    if (Established >= Connections && !Unread) return true;
    if (std::chrono::steady_clock::now() >= End) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
