// TSessionRecorder: what a socket session reported, as text lines in order
// ("scanned IP MAC STATE", "discovered IP", "subscribed IP",
// "controlled IP STATE", "state IP STATE", "collected IP MAC STATE ..."),
// collected from the session's threads. Thread-safe; it must outlive the sessions wired to it.
#ifndef VOLO_TESTS_SUPPORT_SESSION_RECORDER_H_
#define VOLO_TESTS_SUPPORT_SESSION_RECORDER_H_

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/sim_lan.h"

class TSocketSession;

class TSessionRecorder {
 public:
  // Sets every handler of Session to record here; OnDestroy counts.
  void Wire(TSocketSession* Session);

  void Add(const std::string& Event);
  std::vector<std::string> Snapshot();
  // The events so far, which are then forgotten.
  std::vector<std::string> Take();
  // True once Count events have been recorded.
  bool WaitForCount(std::size_t Count, std::chrono::milliseconds Limit);
  // True once Event has been recorded (since the last Take).
  bool WaitFor(const std::string& Event, int64_t Milliseconds);

  std::atomic<int> Destroyed{0};

 private:
  std::mutex Mutex;
  std::vector<std::string> Events;  // protected by Mutex
};

// A test that runs sessions in-process: it moves into the controller
// namespace of a simulated LAN of two sockets first, and refuses to go on
// anywhere else.
class TSessionLanTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override { Lan.reset(); }

  // Stops Session and waits until it has ended completely.
  static void StopAndWait(TSocketSession* Session);

  std::unique_ptr<TSimLan> Lan;
};

#endif  // VOLO_TESTS_SUPPORT_SESSION_RECORDER_H_
