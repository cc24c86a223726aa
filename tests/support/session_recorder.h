// TSessionRecorder: what a socket session reported, as text lines in order
// ("scanned IP MAC STATE", "discovered IP", "subscribed IP",
// "controlled IP STATE", "state IP STATE"), collected from the session's
// receiving thread. Thread-safe; it must outlive the sessions wired to it.
#ifndef VOLO_TESTS_SUPPORT_SESSION_RECORDER_H_
#define VOLO_TESTS_SUPPORT_SESSION_RECORDER_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class TVolo;

class TSessionRecorder {
 public:
  // Sets every handler of Session to record here; OnDestroy counts.
  void Wire(TVolo* Session);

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

#endif  // VOLO_TESTS_SUPPORT_SESSION_RECORDER_H_
