/*
 * Lets threads print lines without waiting for the console: Post queues them under Mutex, and one
 * background thread, in Run, writes them. Changed signals both ways, waking Run for new lines or
 * the end, and Finish once the queue is drained.
 */
#include "platform/console_writer.h"

#include <chrono>

#include "platform/console.h"

TConsoleWriter::TConsoleWriter(std::size_t Capacity) : Capacity(Capacity), Thread([this] { Run(); }) {}

TConsoleWriter::~TConsoleWriter() { Finish(0); }

void TConsoleWriter::Post(const std::string& Line) {
  {
    TMutexLock Lock(Mutex);
    if (Stopping || Lines.size() >= Capacity) {
      ++DroppedCount;
      ++Unreported;
      return;
    }
    // The line carries the count of refusals since the last accepted one, so Run prints the notice
    // where the gap is.
    Lines.push_back({Line, Unreported});
    Unreported = 0;
  }
  Changed.notify_all();
}

bool TConsoleWriter::Finish(uint32_t Milliseconds) {
  if (!Thread.joinable()) return Dropped() == 0;
  bool Written;
  {
    TMutexLock Lock(Mutex);
    Written = Mutex.WaitFor(Changed, std::chrono::milliseconds(Milliseconds),
                            [this]() REQUIRES(Mutex) { return Lines.empty() && !Writing; });
    Stopping = true;
    DroppedCount += Lines.size();
    Lines.clear();
  }
  Changed.notify_all();
  // A write still waiting for the console gives up at once.
  if (!Written) GiveUpOutputAfter(0);
  Thread.join();
  return Written;
}

uint64_t TConsoleWriter::Dropped() {
  TMutexLock Lock(Mutex);
  return DroppedCount;
}

void TConsoleWriter::Run() {
  TMutexLock Lock(Mutex);
  for (;;) {
    Mutex.Wait(Changed, [this]() REQUIRES(Mutex) { return Stopping || !Lines.empty(); });
    if (Lines.empty()) return;  // stopping
    std::string Text = Lines.front().Text + "\n";
    if (Lines.front().DroppedBefore > 0) {
      Text = "(" + std::to_string(Lines.front().DroppedBefore) + " console lines dropped)\n" + Text;
    }
    Lines.pop_front();
    // Set before unlocking, so that Finish does not take the empty queue for the end while this
    // line is still being written.
    Writing = true;
    Lock.Unlock();
    bool Failed = false;
    try {
      WriteOut(Text);  // unlocked: Post never waits for the console
    } catch (const EInOutError&) {
      Failed = true;
    }
    Lock.Lock();
    Writing = false;
    if (Failed) ++DroppedCount;
    Changed.notify_all();
  }
}
