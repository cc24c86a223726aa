/*
 * Turns the callbacks of a socket session into lines of text that a test can wait for and compare,
 * and sets up the simulated LAN such tests run in. The handlers that Wire installs append through
 * Add, while the test thread polls the same list under the same mutex. Take empties that list, so
 * later waits see only what came after it.
 */
#include "tests/support/session_recorder.h"

#include <algorithm>
#include <thread>

#include "protocol/session.h"

void TSessionLanTest::SetUp() {
  Lan = std::make_unique<TSimLan>(2);
  Lan->EnterController();
  ASSERT_TRUE(IsInSimulatedLan()) << "sessions run only inside the simulated LAN";
}

void TSessionLanTest::StopAndWait(TSocketSession* Session) {
  // Taken before Stop, so that the wait needs only the event and not Session.
  std::shared_ptr<TEventObject> Done = Session->Done();
  Session->Stop();
  ASSERT_EQ(Done->WaitFor(3000), TWaitResult::kSignaled);
}

void TSessionRecorder::Wire(TSocketSession* Session) {
  Session->SetOnScanned([this](const std::string& Ip, const std::string& Mac, int32_t State) {
    Add("scanned " + Ip + " " + Mac + " " + std::to_string(State));
  });
  Session->SetOnDiscovered([this](const std::string& Ip) { Add("discovered " + Ip); });
  Session->SetOnSubscribed([this](const std::string& Ip) { Add("subscribed " + Ip); });
  Session->SetOnControlled(
      [this](const std::string& Ip, int32_t State) { Add("controlled " + Ip + " " + std::to_string(State)); });
  Session->SetOnState([this](const std::string& Ip, int32_t State) { Add("state " + Ip + " " + std::to_string(State)); });
  // One scan gives one line however many sockets it found; with none the line is just "collected".
  Session->SetOnCollected([this](const std::vector<TScannedSocket>& Sockets) {
    std::string Event = "collected";
    for (const TScannedSocket& Socket : Sockets) {
      Event += " " + Socket.IpAddress + " " + Socket.MacAddress + " " + std::to_string(Socket.State);
    }
    Add(Event);
  });
  // Counted apart from Events, so a destroyed session does not add to what WaitForCount counts.
  Session->SetOnDestroy([this](TSocketSession*) { ++Destroyed; });
}

void TSessionRecorder::Add(const std::string& Event) {
  std::lock_guard<std::mutex> Lock(Mutex);
  Events.push_back(Event);
}

std::vector<std::string> TSessionRecorder::Snapshot() {
  std::lock_guard<std::mutex> Lock(Mutex);
  return Events;
}

std::vector<std::string> TSessionRecorder::Take() {
  std::lock_guard<std::mutex> Lock(Mutex);
  std::vector<std::string> Result;
  Result.swap(Events);
  return Result;
}

bool TSessionRecorder::WaitForCount(std::size_t Count, std::chrono::milliseconds Limit) {
  const auto End = std::chrono::steady_clock::now() + Limit;
  while (std::chrono::steady_clock::now() < End) {
    if (Snapshot().size() >= Count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

bool TSessionRecorder::WaitFor(const std::string& Event, int64_t Milliseconds) {
  const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(Milliseconds);
  while (std::chrono::steady_clock::now() < End) {
    {
      // The lock ends with this block, before the sleep, so that handlers calling Add are not held
      // up.
      std::lock_guard<std::mutex> Lock(Mutex);
      if (std::find(Events.begin(), Events.end(), Event) != Events.end()) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}
