// Switching over a radio that loses datagrams, from the command line and over
// HTTP alike: sockets that lose the first control or subscribe request, on the
// simulated LAN.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/http_mode.h"
#include "tests/support/load_test.h"
#include "tests/support/sim_lan.h"
#include "tests/support/test_names.h"

namespace {

const std::string kMac = "7A-76-19-0B-94-28";

// The control requests (command "dc") that Socket received.
int ControlsReceived(const TSimSocket& Socket) {
  int Controls = 0;
  for (const TLoggedDatagram& Datagram : Socket.Received()) Controls += Datagram.Hex.substr(8, 4) == "6463";
  return Controls;
}

struct TFaultCase {
  std::string Fault;  // the socket's SocketSim option
  bool Http;          // "/on/MAC" of the HTTP mode, else "-o MAC"
  int64_t WithinMs;   // when the confirmation must have come, plain build
};

class RadioFault : public testing::TestWithParam<TFaultCase> {};

// A lost request is sent again within the time-out, through the same path
// from the command line and over HTTP: the first control request 100 ms
// after it, a subscribe request after two control requests that nobody
// answered.
TEST_P(RadioFault, TheSwitchIsConfirmedAllTheSame) {
  TSimLan Lan(1);
  Lan.EnterController();
  auto Socket = Lan.StartSocket(1, {"--mac", kMac, "--state", "0", GetParam().Fault});
  const auto Start = std::chrono::steady_clock::now();
  int64_t ElapsedMs = 0;
  if (GetParam().Http) {
    const int32_t Port = FindFreePort();
    auto Server = StartHttpMode(Lan, Port, {"-q", "-t", "5"});
    const auto Asked = std::chrono::steady_clock::now();
    const THttpReply Reply = HttpRequest(Port, "GET", "/on/" + kMac);
    ElapsedMs = MillisecondsSince(Asked);
    EXPECT_EQ(Reply.Body, "{\"result\": true}");
    EndHttpModeCleanly(*Server);
  } else {
    const TRunResult Result = Lan.RunInController({VoloCtlPath(), "-o", kMac, "-t", "5"}, 20000);
    ElapsedMs = MillisecondsSince(Start);
    EXPECT_EQ(Result.Stdout, "Discovering...\nFound WiFi Socket: " + Lan.SocketIp(1) + "\nTurned On\n");
  }
  EXPECT_LT(ElapsedMs, ScaledTimeMs(GetParam().WithinMs)) << "confirmed, but late";
  EXPECT_GE(ControlsReceived(*Socket), 2) << "the lost request was sent again";
}

// The first control request goes 1 s after the discovery and its repeat
// 0.1 s later, so that one lost request is made good in about 1.1 s; a
// subscribe request goes in place of the third, half a second later.
INSTANTIATE_TEST_SUITE_P(Table, RadioFault,
                         testing::Values(TFaultCase{"--lose-first-control", true, 1450},
                                         TFaultCase{"--lose-first-control", false, 1450},
                                         TFaultCase{"--lose-first-subscribe", true, 3000},
                                         TFaultCase{"--lose-first-subscribe", false, 3000}),
                         [](const auto& Info) {
                           return CaseName(Info.index, {Info.param.Fault, Info.param.Http ? "http" : "command line"});
                         });

}  // namespace
