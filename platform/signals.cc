#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>

#include <ctime>

namespace {

sigset_t WatchedSignals() {
  sigset_t Set;
  sigemptyset(&Set);
  sigaddset(&Set, SIGINT);
  sigaddset(&Set, SIGTERM);
  return Set;
}

}  // namespace

TSignalWatcher::TSignalWatcher(std::function<void()> AHandler) : Handler(std::move(AHandler)) {
  const sigset_t Set = WatchedSignals();
  pthread_sigmask(SIG_BLOCK, &Set, nullptr);
  Watcher = std::thread([this] {
    const sigset_t Watched = WatchedSignals();
    // A short time-out lets the destructor end the watch without a signal.
    const timespec Step{0, 200 * 1000 * 1000};
    while (!Stopping.load()) {
      if (sigtimedwait(&Watched, nullptr, &Step) > 0) Handler();
    }
  });
}

TSignalWatcher::~TSignalWatcher() {
  Stopping.store(true);
  Watcher.join();
}
