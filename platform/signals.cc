#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>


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
    while (true) {
      const int Number = sigwaitinfo(&Watched, nullptr);
      if (Stopping.load()) break;
      if (Number > 0) Handler();
    }
  });
}

TSignalWatcher::~TSignalWatcher() {
  Stopping.store(true);
  // Wakes the watcher: the signal is blocked, so it waits for it, not the
  // process.
  pthread_kill(Watcher.native_handle(), SIGTERM);
  Watcher.join();
}
