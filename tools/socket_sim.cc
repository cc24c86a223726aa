// SocketSim: a simulated S20 socket for the tests and the demo.
//
// It answers the controller's requests the way a socket does, from its UDP
// port to the sender's IP address at that same port. It is written apart from
// the protocol library on purpose: it checks the controller's bytes instead of
// sharing their encoding. Requests that are not exactly well formed are logged
// and get no answer.
//
//   SocketSim [--mac TEXT] [--state 0|1] [--port N] [--delay-ms N]
//             [--confirm-delay-ms N] [--lose-first-control]
//             [--lose-first-subscribe] [--never-confirm] [--noise] [--junk]
//             [--answer-any-discover] [--scan-reply-on-discover] [--log FILE]
//             [--ready FILE] [--sockets N]
//
// A big LAN: --sockets N simulates N sockets behind the one address, their
// MAC addresses counting up from --mac; each answers as a socket of its own
// (a scan request gets N replies, back to back).
//
// A slow or lossy radio: --delay-ms delays every reply, --confirm-delay-ms
// the confirmations of control requests alone; --lose-first-control ignores
// the first control request after each subscribe request, as a socket that
// loses it would; --lose-first-subscribe ignores the first subscribe request
// it gets, so that the controller is no subscriber until it subscribes again.
//
// A socket with a faulty radio: --junk sends, before each scan reply, two
// datagrams too short to be read: the reply cut after 12 bytes (its MAC
// address one byte short) and after 5 (not even a command).
//
// Faults of other devices on the LAN: --answer-any-discover answers every
// discover request, whatever MAC it names, with a discover reply that carries
// its own MAC; --scan-reply-on-discover sends a scan reply of its own after
// every discover request, as a slow socket still answering an earlier scan
// would.
//
// Its button: SIGUSR1 presses it (the button of each socket it simulates).
// Like the socket's own button it toggles the relay and sends the state
// notification to every subscriber (a controller that sent a subscribe
// request), from its port to theirs.
//
// It runs until SIGTERM or SIGINT and then exits with status 0; bad options
// give status 2, a port it cannot bind status 1.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/lan_tool.h"

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using TBytes = std::vector<uint8_t>;
using TMac = std::array<uint8_t, 6>;

constexpr uint8_t kSpace = 0x20;

struct TSimOptions {
  TMac Mac{0x7A, 0x76, 0x19, 0x0B, 0x94, 0x28};
  uint8_t State = 0;
  uint16_t Port = 10000;
  int DelayMs = 0;
  int ConfirmDelayMs = 0;
  bool LoseFirstControl = false;
  bool LoseFirstSubscribe = false;
  bool NeverConfirm = false;
  bool Noise = false;
  bool Junk = false;
  bool AnswerAnyDiscover = false;
  bool ScanReplyOnDiscover = false;
  int Sockets = 1;
  std::string LogPath;
  std::string ReadyPath;
};

// Reads "7A-76-19-0B-94-28" or "7A:76:19:0B:94:28": six pairs of hex digits.
std::optional<TMac> ParseMac(const std::string& Text) {
  if (Text.size() != 17) return std::nullopt;
  TMac Mac{};
  for (size_t I = 0; I < Mac.size(); ++I) {
    if (I > 0 && Text[I * 3 - 1] != '-' && Text[I * 3 - 1] != ':') return std::nullopt;
    const std::string Pair = Text.substr(I * 3, 2);
    if (Pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return std::nullopt;
    Mac[I] = static_cast<uint8_t>(std::stoi(Pair, nullptr, 16));
  }
  return Mac;
}

std::optional<TSimOptions> ParseOptions(int Argc, char** Argv) {
  TSimOptions Options;
  for (int I = 1; I < Argc; ++I) {
    const std::string Name = Argv[I];
    if (Name == "--never-confirm") {
      Options.NeverConfirm = true;
      continue;
    }
    if (Name == "--noise") {
      Options.Noise = true;
      continue;
    }
    if (Name == "--junk") {
      Options.Junk = true;
      continue;
    }
    if (Name == "--lose-first-control") {
      Options.LoseFirstControl = true;
      continue;
    }
    if (Name == "--lose-first-subscribe") {
      Options.LoseFirstSubscribe = true;
      continue;
    }
    if (Name == "--answer-any-discover") {
      Options.AnswerAnyDiscover = true;
      continue;
    }
    if (Name == "--scan-reply-on-discover") {
      Options.ScanReplyOnDiscover = true;
      continue;
    }
    if (I + 1 >= Argc) return std::nullopt;
    const std::string Value = Argv[++I];
    if (Name == "--mac") {
      const std::optional<TMac> Mac = ParseMac(Value);
      if (!Mac) return std::nullopt;
      Options.Mac = *Mac;
    } else if (Name == "--state") {
      const std::optional<int> State = ParseNumber(Value, 0, 1);
      if (!State) return std::nullopt;
      Options.State = static_cast<uint8_t>(*State);
    } else if (Name == "--port") {
      const std::optional<int> Port = ParseNumber(Value, 1, 65535);
      if (!Port) return std::nullopt;
      Options.Port = static_cast<uint16_t>(*Port);
    } else if (Name == "--delay-ms") {
      const std::optional<int> Delay = ParseNumber(Value, 0, 600000);
      if (!Delay) return std::nullopt;
      Options.DelayMs = *Delay;
    } else if (Name == "--confirm-delay-ms") {
      const std::optional<int> Delay = ParseNumber(Value, 0, 600000);
      if (!Delay) return std::nullopt;
      Options.ConfirmDelayMs = *Delay;
    } else if (Name == "--sockets") {
      const std::optional<int> Sockets = ParseNumber(Value, 1, 1000);
      if (!Sockets) return std::nullopt;
      Options.Sockets = *Sockets;
    } else if (Name == "--log") {
      Options.LogPath = Value;
    } else if (Name == "--ready") {
      Options.ReadyPath = Value;
    } else {
      return std::nullopt;
    }
  }
  return Options;
}

std::string ToHex(const TBytes& Bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string Text;
  for (uint8_t Byte : Bytes) {
    Text += kDigits[Byte >> 4];
    Text += kDigits[Byte & 0x0F];
  }
  return Text;
}

// TSimDevice: what the socket answers to one datagram, without any I/O.
// Not thread-safe; the server calls it from its one thread.
class TSimDevice {
 public:
  TSimDevice(const TSimOptions& Options, const TMac& Mac)
      : Mac(Mac),
        State(Options.State),
        NeverConfirm(Options.NeverConfirm),
        LoseFirstControl(Options.LoseFirstControl),
        LoseNextSubscribe(Options.LoseFirstSubscribe),
        AnswerAnyDiscover(Options.AnswerAnyDiscover),
        ScanReplyOnDiscover(Options.ScanReplyOnDiscover) {}

  // The replies, in sending order, to Request from the address Source.
  std::vector<TBytes> Answer(const TBytes& Request, const asio::ip::address_v4& Source) {
    if (IsRequest(Request, 'q', 'a', 6)) return {StatusReply('q', 'a')};
    if (IsRequest(Request, 'q', 'g', 18)) {
      std::vector<TBytes> Replies;
      if (NamesMe(Request) || AnswerAnyDiscover) Replies.push_back(StatusReply('q', 'g'));
      if (ScanReplyOnDiscover) Replies.push_back(StatusReply('q', 'a'));
      return Replies;
    }
    if (IsRequest(Request, 'c', 'l', 30) && NamesMe(Request) && HasReversedMac(Request)) {
      if (LoseNextSubscribe) {
        LoseNextSubscribe = false;
        return {};
      }
      if (!IsSubscriber(Source)) Subscribers.push_back(Source);
      LoseNextControl = LoseFirstControl;
      TBytes Reply = Header('c', 'l', 24);
      Reply.resize(23, 0x00);
      Reply.push_back(State);
      return {Reply};
    }
    if (IsRequest(Request, 'd', 'c', 23) && NamesMe(Request) && HasControlPayload(Request) && IsSubscriber(Source) &&
        !NeverConfirm) {
      if (LoseNextControl) {
        LoseNextControl = false;
        return {};
      }
      State = Request.back() == 0 ? 0 : 1;
      return {StateReply('d', 'c'), StateReply('s', 'f')};
    }
    return {};
  }

  // The button: toggles the relay. The state notification to send to each
  // of Subscribers.
  TBytes Press() {
    State = State == 0 ? 1 : 0;
    return StateReply('s', 'f');
  }

  const std::vector<asio::ip::address_v4>& GetSubscribers() const { return Subscribers; }
  const TMac& GetMac() const { return Mac; }

 private:
  // Magic, length field, command and size all as the request format demands.
  static bool IsRequest(const TBytes& Request, char First, char Second, size_t Size) {
    return Request.size() == Size && Request[0] == 'h' && Request[1] == 'd' && Request[2] == 0 && Request[3] == Size &&
           Request[4] == First && Request[5] == Second;
  }

  // The MAC address at 6..11, followed by six spaces.
  bool NamesMe(const TBytes& Request) const {
    for (size_t I = 0; I < 6; ++I) {
      if (Request[6 + I] != Mac[I] || Request[12 + I] != kSpace) return false;
    }
    return true;
  }

  bool HasReversedMac(const TBytes& Request) const {
    for (size_t I = 0; I < 6; ++I) {
      if (Request[18 + I] != Mac[5 - I] || Request[24 + I] != kSpace) return false;
    }
    return true;
  }

  static bool HasControlPayload(const TBytes& Request) {
    return Request[18] == 0 && Request[19] == 0 && Request[20] == 0 && Request[21] == 0;
  }

  bool IsSubscriber(const asio::ip::address_v4& Source) const {
    for (const asio::ip::address_v4& Subscriber : Subscribers) {
      if (Subscriber == Source) return true;
    }
    return false;
  }

  // Magic, length and command; the MAC address at 6..11 and six spaces.
  TBytes Header(char First, char Second, uint8_t Length) const {
    TBytes Bytes{'h', 'd', 0, Length, static_cast<uint8_t>(First), static_cast<uint8_t>(Second)};
    Bytes.insert(Bytes.end(), Mac.begin(), Mac.end());
    Bytes.insert(Bytes.end(), 6, kSpace);
    return Bytes;
  }

  // 42 bytes: byte 6 zero, the MAC address at 7..12, filler, the state last.
  TBytes StatusReply(char First, char Second) const {
    TBytes Bytes{'h', 'd', 0, 42, static_cast<uint8_t>(First), static_cast<uint8_t>(Second), 0};
    Bytes.insert(Bytes.end(), Mac.begin(), Mac.end());
    Bytes.insert(Bytes.end(), 6, kSpace);
    Bytes.insert(Bytes.end(), Mac.rbegin(), Mac.rend());
    Bytes.insert(Bytes.end(), 6, kSpace);
    const std::string Model = "VOLOSIM1";
    Bytes.insert(Bytes.end(), Model.begin(), Model.end());
    Bytes.resize(41, 0x00);
    Bytes.push_back(State);
    return Bytes;
  }

  // 23 bytes: the header, four zeros, the state.
  TBytes StateReply(char First, char Second) const {
    TBytes Bytes = Header(First, Second, 23);
    Bytes.insert(Bytes.end(), 4, 0x00);
    Bytes.push_back(State);
    return Bytes;
  }

  const TMac Mac;
  uint8_t State;
  const bool NeverConfirm;
  const bool LoseFirstControl;
  bool LoseNextControl = false;
  bool LoseNextSubscribe;
  const bool AnswerAnyDiscover;
  const bool ScanReplyOnDiscover;
  std::vector<asio::ip::address_v4> Subscribers;
};

// The sockets that Options asks for, their MAC addresses counting up from
// Options.Mac as one 48-bit number.
std::vector<TSimDevice> MakeDevices(const TSimOptions& Options) {
  std::vector<TSimDevice> Devices;
  TMac Mac = Options.Mac;
  for (int I = 0; I < Options.Sockets; ++I) {
    Devices.emplace_back(Options, Mac);
    for (std::size_t Byte = Mac.size(); Byte-- > 0 && ++Mac[Byte] == 0;) {
    }
  }
  return Devices;
}

// TSimServer: the socket's UDP side. It owns the bound socket, a second socket
// on a free port for the noise, and the log; everything runs on the thread
// that calls Run. Not copyable.
class TSimServer {
 public:
  explicit TSimServer(const TSimOptions& Options)
      : Options(Options),
        Devices(MakeDevices(Options)),
        Socket(Io),
        OtherSocket(Io, udp::endpoint(udp::v4(), 0)),
        Signals(Io, SIGINT, SIGTERM),
        Button(Io, SIGUSR1) {
    Socket.open(udp::v4());
    Socket.set_option(asio::socket_base::reuse_address(true));
    Socket.set_option(asio::socket_base::broadcast(true));
    Socket.bind(udp::endpoint(asio::ip::address_v4::any(), Options.Port));
    if (!Options.LogPath.empty()) {
      Log = std::fopen(Options.LogPath.c_str(), "w");
      if (Log == nullptr) throw std::runtime_error("cannot write " + Options.LogPath);
    }
  }
  TSimServer(const TSimServer&) = delete;
  TSimServer& operator=(const TSimServer&) = delete;
  ~TSimServer() {
    if (Log != nullptr) std::fclose(Log);
  }

  void Run() {
    Signals.async_wait([this](const boost::system::error_code&, int) { Io.stop(); });
    WaitForButton();
    Receive();
    Io.run();
  }

 private:
  void Receive() {
    Socket.async_receive_from(asio::buffer(Buffer), Sender,
                              [this](const boost::system::error_code& Error, size_t Size) { OnReceived(Error, Size); });
  }

  void WaitForButton() {
    Button.async_wait([this](const boost::system::error_code& Error, int) {
      if (Error) return;
      for (TSimDevice& Device : Devices) {
        const TBytes Notification = Device.Press();
        if (Log != nullptr) {
          std::fprintf(Log, "button %s\n", ToHex(Notification).c_str());
          std::fflush(Log);
        }
        for (const asio::ip::address_v4& Subscriber : Device.GetSubscribers()) {
          Send({Notification}, udp::endpoint(Subscriber, Options.Port));
        }
      }
      WaitForButton();
    });
  }

  // A receive error ends no more than that one datagram.
  void OnReceived(const boost::system::error_code& Error, size_t Size) {
    if (!Error) Handle(TBytes(Buffer.begin(), Buffer.begin() + static_cast<std::ptrdiff_t>(Size)));
    Receive();
  }

  void Handle(const TBytes& Datagram) {
    const asio::ip::address_v4 Source = Sender.address().to_v4();
    if (Log != nullptr) {
      std::fprintf(Log, "%s:%u %s\n", Source.to_string().c_str(), static_cast<unsigned>(Sender.port()),
                   ToHex(Datagram).c_str());
      std::fflush(Log);
    }
    std::vector<TBytes> Replies;
    for (TSimDevice& Device : Devices) {
      for (TBytes& Reply : Device.Answer(Datagram, Source)) Replies.push_back(std::move(Reply));
    }
    if (Replies.empty()) return;
    const udp::endpoint Target(Source, Options.Port);
    const bool Confirmation = Datagram.size() > 5 && Datagram[4] == 'd' && Datagram[5] == 'c';
    const int DelayMs = Options.DelayMs + (Confirmation ? Options.ConfirmDelayMs : 0);
    if (DelayMs == 0) {
      Send(Replies, Target);
      return;
    }
    auto Timer = std::make_shared<asio::steady_timer>(Io, std::chrono::milliseconds(DelayMs));
    Timer->async_wait([this, Timer, Replies, Target](const boost::system::error_code& Error) {
      if (!Error) Send(Replies, Target);
    });
  }

  // A lost datagram is no reason to stop: send errors are dropped.
  void Send(const std::vector<TBytes>& Replies, const udp::endpoint& Target) {
    boost::system::error_code Ignored;
    for (const TBytes& Reply : Replies) {
      const bool ScanReply = Reply.size() > 5 && Reply[4] == 'q' && Reply[5] == 'a';
      if (Options.Junk && ScanReply) {
        for (std::ptrdiff_t Cut : {12, 5}) {
          Socket.send_to(asio::buffer(TBytes(Reply.begin(), Reply.begin() + Cut)), Target, 0, Ignored);
        }
      }
      if (Options.Noise) {
        Socket.send_to(asio::buffer(TBytes{'h', 'd', 0}), Target, 0, Ignored);
        TBytes Unknown{'h', 'd', 0, 12, 'x', 'x'};
        Unknown.insert(Unknown.end(), Devices.front().GetMac().begin(), Devices.front().GetMac().end());
        Socket.send_to(asio::buffer(Unknown), Target, 0, Ignored);
        OtherSocket.send_to(asio::buffer(Reply), Target, 0, Ignored);
      }
      Socket.send_to(asio::buffer(Reply), Target, 0, Ignored);
    }
  }

  const TSimOptions Options;
  std::vector<TSimDevice> Devices;  // one a socket, the first with --mac
  asio::io_context Io;
  udp::socket Socket;
  udp::socket OtherSocket;
  asio::signal_set Signals;
  asio::signal_set Button;
  std::array<uint8_t, 65536> Buffer{};
  udp::endpoint Sender;
  std::FILE* Log = nullptr;
};

}  // namespace

int main(int Argc, char** Argv) {
  const std::optional<TSimOptions> Options = ParseOptions(Argc, Argv);
  if (!Options) {
    std::cerr << "usage: SocketSim [--mac TEXT] [--state 0|1] [--port N] [--delay-ms N]\n"
                 "                 [--confirm-delay-ms N] [--lose-first-control]\n"
                 "                 [--lose-first-subscribe] [--never-confirm] [--noise] [--junk]\n"
                 "                 [--answer-any-discover] [--scan-reply-on-discover] [--log FILE]\n"
                 "                 [--ready FILE] [--sockets N]\n";
    return 2;
  }
  try {
    TSimServer Server(*Options);
    if (!Options->ReadyPath.empty()) WriteReady(Options->ReadyPath);
    Server.Run();
  } catch (const std::exception& Error) {
    std::cerr << "SocketSim: " << Error.what() << '\n';
    return 1;
  }
  return 0;
}
