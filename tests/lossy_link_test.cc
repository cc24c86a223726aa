// Switching over a radio that loses a share of the datagrams each way and
// delays the others by 20 +- 10 ms (a LossRelay on the controller's link of
// the simulated LAN), from the command line and over HTTP. Several LANs run
// side by side, each switching its socket on and off in turn, so that fifty
// switches take a fraction of a minute.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/http_mode.h"
#include "tests/support/load_test.h"
#include "tests/support/sim_lan.h"
#include "tests/support/test_names.h"

namespace {

const std::string kMac = "7A-76-19-0B-94-28";
constexpr int kLanes = 5;

struct TLossCase {
  int LossPercent;   // each way
  bool Http;         // "/on/MAC" and "/off/MAC" of the HTTP mode, else "-o"/"-f"
  int64_t Switches;  // in a plain build, shared among the lanes
  int64_t Missed;    // at most this many unconfirmed
};

class LossyLink : public testing::TestWithParam<TLossCase> {};

// Runs Count switches, on and off in turn, in a LAN of its own whose
// controller's link loses and delays as Link says; the confirmed ones.
int SwitchThroughALossyLink(const TLossyLink& Link, bool Http, int64_t Count) {
  TSimLan Lan(1, Link);
  auto Socket = Lan.StartSocket(1, {"--mac", kMac, "--state", "0"});
  Lan.EnterController();
  std::unique_ptr<TProcess> Server;
  int32_t Port = 0;
  if (Http) {
    Port = FindFreePort();
    Server = StartHttpMode(Lan, Port, {"-q", "-t", "15"});
  }
  int Confirmed = 0;
  for (int64_t I = 0; I < Count; ++I) {
    const bool On = I % 2 == 0;
    if (Http) {
      const THttpReply Reply = SendRaw(Port, BuildRequest("GET", (On ? "/on/" : "/off/") + kMac),
                                       static_cast<uint32_t>(ScaledTimeMs(30000)));
      Confirmed += Reply.Body == "{\"result\": true}";
      EXPECT_THAT(Reply.Body, testing::AnyOf("{\"result\": true}", "{\"result\": false}"));
    } else {
      const TRunResult Result =
          Lan.RunInController({VoloCtlPath(), "-q", On ? "-o" : "-f", kMac, "-t", "15"}, ScaledTimeMs(30000));
      Confirmed += Result.Stdout.empty();
      EXPECT_THAT(Result.Stdout, testing::AnyOf("", "no response!\n", "not found!\n"));
    }
  }
  if (Server) EndHttpModeCleanly(*Server);
  Figure("relay of lane with seed " + std::to_string(Link.Seed), Lan.StopRelay());
  return Confirmed;
}

// Every switch that is not confirmed within the time-out counts as missed; no
// answer may be wrong.
TEST_P(LossyLink, SwitchesAreConfirmedWithinTheTimeout) {
  const TLossCase& Case = GetParam();
  const int64_t Switches = ScaledCount(Case.Switches);
  std::atomic<int64_t> Confirmed{0};
  std::vector<std::thread> Lanes;
  for (int Lane = 0; Lane < kLanes; ++Lane) {
    const int64_t Count = Switches / kLanes + (Lane < Switches % kLanes ? 1 : 0);
    if (Count == 0) continue;
    Lanes.emplace_back([&Confirmed, &Case, Lane, Count] {
      const TLossyLink Link{Case.LossPercent, 20, 10, static_cast<uint32_t>(Case.LossPercent * 100 + Lane + 1)};
      Confirmed += SwitchThroughALossyLink(Link, Case.Http, Count);
    });
  }
  for (std::thread& Lane : Lanes) Lane.join();
  Figure(std::string(Case.Http ? "HTTP" : "command-line") + " switches confirmed at " +
             std::to_string(Case.LossPercent) + " % loss each way",
         std::to_string(Confirmed.load()) + " of " + std::to_string(Switches));
  EXPECT_GE(Confirmed.load(), Switches - Case.Missed);
}

INSTANTIATE_TEST_SUITE_P(Table, LossyLink,
                         testing::Values(TLossCase{20, true, 50, 2}, TLossCase{20, false, 50, 0}),
                         [](const auto& Info) {
                           return CaseName(Info.index, std::to_string(Info.param.LossPercent) + " percent " +
                                                           (Info.param.Http ? "http" : "command line"));
                         });

}  // namespace
