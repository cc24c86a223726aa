// TPortTurn inside a simulated LAN's controller namespace (abstract socket
// names live per network namespace, so nothing here meets the machine's own).
// Another process's hold on the name is stood in for by binding the name
// directly, which is all that the kernel sees of a holder.
#include "platform/port_lock.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/sim_lan.h"

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

constexpr uint16_t kPort = 10000;

// Binds Port's abstract name as another process would: the socket, or -1
// when the name is taken.
int BindName(uint16_t Port) {
  const int Fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un Address{};
  Address.sun_family = AF_UNIX;
  const std::string Name = TPortTurn::NameOf(Port);
  std::memcpy(Address.sun_path + 1, Name.data(), Name.size());
  const auto Size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + Name.size());
  if (bind(Fd, reinterpret_cast<const sockaddr*>(&Address), Size) == 0) return Fd;
  close(Fd);
  return -1;
}

bool NameIsFree(uint16_t Port) {
  const int Fd = BindName(Port);
  if (Fd < 0) return false;
  close(Fd);
  return true;
}

class PortTurnTest : public testing::Test {
 protected:
  void SetUp() override {
    Lan = std::make_unique<TSimLan>(1);
    Lan->EnterController();
  }
  void TearDown() override { Lan.reset(); }

  std::unique_ptr<TSimLan> Lan;
};

TEST_F(PortTurnTest, IsTheNameOfThePortAndIsSharedWithinTheProcess) {
  EXPECT_EQ(TPortTurn::NameOf(kPort), "voloctl-udp-10000");
  auto First = std::make_unique<TPortTurn>(kPort, 0);
  EXPECT_FALSE(NameIsFree(kPort));
  auto Second = std::make_unique<TPortTurn>(kPort, 0);  // joins without waiting
  EXPECT_TRUE(NameIsFree(kPort + 1)) << "another port is not held";
  First.reset();
  EXPECT_FALSE(NameIsFree(kPort)) << "released while a session still holds it";
  Second.reset();
  EXPECT_TRUE(NameIsFree(kPort));
  TPortTurn Again(kPort, 0);
  EXPECT_FALSE(NameIsFree(kPort));
}

TEST_F(PortTurnTest, GivesUpAfterItsWaitWhileAnotherProcessHoldsThePort) {
  const int Other = BindName(kPort);
  ASSERT_GE(Other, 0);
  const TClock::time_point Start = TClock::now();
  try {
    TPortTurn Turn(kPort, 300);
    ADD_FAILURE() << "got a turn that another process holds";
  } catch (const EPortBusy& Error) {
    EXPECT_STREQ(Error.what(), "UDP port 10000 is busy with another VoloCtl command: no turn within 300 ms");
  }
  EXPECT_GE(TClock::now() - Start, 300ms);
  EXPECT_THROW(TPortTurn(kPort, 0), EPortBusy);
  close(Other);
}

// Every thread of the process that waits gets the turn once the other
// process lets go within their waits.
TEST_F(PortTurnTest, WaitersGetTheTurnWhenTheOtherProcessLetsGo) {
  const int Other = BindName(kPort);
  ASSERT_GE(Other, 0);
  std::atomic<int> Got{0};
  std::vector<std::thread> Waiters;
  for (int I = 0; I < 3; ++I) {
    Waiters.emplace_back([&Got] {
      try {
        TPortTurn Turn(kPort, 5000);
        ++Got;
        std::this_thread::sleep_for(100ms);  // overlapping holds
      } catch (const EPortBusy&) {
        // counted as not got
      }
    });
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Got.load(), 0);
  close(Other);
  for (std::thread& Waiter : Waiters) Waiter.join();
  EXPECT_EQ(Got.load(), 3);
  EXPECT_TRUE(NameIsFree(kPort));
}

// A stop request ends the waits for a turn, present and later ones, long
// before their time runs out. Last in this file: the cancellation is for the
// rest of the process's life.
TEST_F(PortTurnTest, CancelledWaitsGiveUpAtOnce) {
  const int Other = BindName(kPort);
  ASSERT_GE(Other, 0);
  const TClock::time_point Start = TClock::now();
  std::string Message;
  std::thread Waiter([&Message] {
    try {
      TPortTurn Turn(kPort, 20000);
    } catch (const EPortBusy& Error) {
      Message = Error.what();
    }
  });
  std::this_thread::sleep_for(200ms);
  TPortTurn::CancelWaits();
  Waiter.join();
  EXPECT_EQ(Message, "UDP port 10000 is busy with another VoloCtl command: the run ended before its turn");
  EXPECT_THROW(TPortTurn(kPort, 20000), EPortBusy);
  EXPECT_LT(TClock::now() - Start, 10s) << "the waits ran their course";
  close(Other);
}

}  // namespace
