// TPortKeeper inside a simulated LAN's controller namespace: what a command's
// session holds (its share of the turn, its attachment to the receiver) is
// kept after it ends, for the keeper's while, and let go at once for a run
// of another process or a stop.
#include "protocol/port_keeper.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/port_turn.h"
#include "platform/unix_names.h"
#include "protocol/socket_receiver.h"
#include "tests/support/load_test.h"
#include "tests/support/other_run.h"
#include "tests/support/session_recorder.h"
#include "tests/support/sim_lan.h"

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

constexpr uint16_t kPort = 10000;

bool NameIsFree(uint16_t Port) {
  const int Fd = BindAbstractName(TPortTurn::NameOf(Port), SOCK_DGRAM);
  if (Fd < 0) return false;
  close(Fd);
  return true;
}

bool Bound(TSocketReceiver& Receiver) { return Receiver.ReceiveBufferGot() > 0; }

// A command's session as the keeper meets it: the share of the turn, the
// attachment to the receiver, and Keep before both go.
void RunCommand(TSocketReceiver& Receiver, TPortKeeper& Keeper,
                const std::function<void(uint64_t Attached)>& During = nullptr) {
  TPortTurn Turn(kPort, TTurnRequest());
  const uint64_t Attached = Receiver.Attach([](const std::vector<uint8_t>&, const std::string&, uint16_t) {});
  if (During) During(Attached);
  Keeper.Keep();
  Receiver.Detach(Attached);
}

// Waits up to LimitMs (scaled) until the keeper keeps nothing.
void WaitUntilLetGo(TPortKeeper& Keeper, int64_t LimitMs) {
  const TClock::time_point Start = TClock::now();
  while (Keeper.Keeping() && TClock::now() - Start < std::chrono::milliseconds(ScaledTimeMs(LimitMs))) {
    std::this_thread::sleep_for(5ms);
  }
}

class PortKeeperTest : public TSessionLanTest {};

// The turn and the bound port outlast the command for the while, and go with
// it; the next command's scan is its own, not the last one's.
TEST_F(PortKeeperTest, KeepsTheTurnAndThePortForItsWhileAfterTheCommand) {
  auto Socket = Lan->StartSocket(1, {"--mac", "7A-76-19-0B-94-28"});
  auto Receiver = std::make_shared<TSocketReceiver>(kPort);
  TPortKeeper Keeper(Receiver, 400ms);
  RunCommand(*Receiver, Keeper, [&Receiver](uint64_t Attached) { Receiver->BroadcastScan(Attached); });
  ASSERT_EQ(Socket->WaitForReceived(1, static_cast<int>(ScaledTimeMs(5000))).size(), 1u);
  EXPECT_TRUE(Keeper.Keeping());
  EXPECT_FALSE(NameIsFree(kPort)) << "the turn went with the command";
  EXPECT_TRUE(Bound(*Receiver)) << "the port was unbound with the command";

  RunCommand(*Receiver, Keeper, [&Receiver](uint64_t Attached) { Receiver->BroadcastScan(Attached); });
  const TClock::time_point Kept = TClock::now();
  EXPECT_EQ(Socket->WaitForReceived(2, static_cast<int>(ScaledTimeMs(5000))).size(), 2u)
      << "the second command was handed the first one's scan";

  WaitUntilLetGo(Keeper, 5000);
  EXPECT_GE(TClock::now() - Kept, 350ms) << "let go before its while";
  EXPECT_FALSE(Keeper.Keeping());
  EXPECT_TRUE(NameIsFree(kPort));
  EXPECT_FALSE(Bound(*Receiver));
}

// A run of another process that waits for the port gets it at once, not
// after the keeper's while.
TEST_F(PortKeeperTest, LetsGoAtOnceForARunOfAnotherProcess) {
  TOtherRun Other(kPort, 60000, 0);
  auto Receiver = std::make_shared<TSocketReceiver>(kPort);
  TPortKeeper Keeper(Receiver, 60s);
  RunCommand(*Receiver, Keeper);
  ASSERT_TRUE(Keeper.Keeping());
  Other.Ask();
  EXPECT_TRUE(Other.GotTurnWithin(static_cast<int>(ScaledTimeMs(5000)))) << "waited for the keeper's while";
  EXPECT_FALSE(Bound(*Receiver)) << "the port is unbound before the turn goes";
  WaitUntilLetGo(Keeper, 5000);  // the keeper's thread ends its letting go
  EXPECT_FALSE(Keeper.Keeping());
  EXPECT_EQ(Other.Wait(), 0);
}

// A keep without a turn of the process, or while a run of another process
// waits for it, keeps nothing. (Such a run, seeing the port held, asks who
// holds the turn: that look is all the holder sees of it.)
TEST_F(PortKeeperTest, KeepsNothingWithoutATurnOrWhileARunOfAnotherProcessWaits) {
  auto Receiver = std::make_shared<TSocketReceiver>(kPort);
  TPortKeeper Keeper(Receiver, 60s);
  Keeper.Keep();
  EXPECT_FALSE(Keeper.Keeping()) << "kept a turn that no session held";
  EXPECT_TRUE(NameIsFree(kPort));

  RunCommand(*Receiver, Keeper, [](uint64_t) { FindNameHolder(TPortTurn::NameOf(kPort), 0); });
  EXPECT_FALSE(Keeper.Keeping()) << "kept the turn from a waiting run";
  EXPECT_TRUE(NameIsFree(kPort));
  EXPECT_FALSE(Bound(*Receiver));
}

// Stop lets go at once, and nothing is kept after it.
TEST_F(PortKeeperTest, StopLetsGoAtOnceAndKeepsNothingAfter) {
  auto Receiver = std::make_shared<TSocketReceiver>(kPort);
  TPortKeeper Keeper(Receiver, 60s);
  RunCommand(*Receiver, Keeper);
  ASSERT_TRUE(Keeper.Keeping());
  Keeper.Stop();
  EXPECT_FALSE(Keeper.Keeping());
  EXPECT_TRUE(NameIsFree(kPort));
  EXPECT_FALSE(Bound(*Receiver));
  RunCommand(*Receiver, Keeper);
  EXPECT_FALSE(Keeper.Keeping());
  EXPECT_TRUE(NameIsFree(kPort));
}

}  // namespace
