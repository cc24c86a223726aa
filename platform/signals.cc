/*
 * Blocks the watched signals and collects them with sigwaitinfo on one thread, so the handler runs
 * as ordinary code and not in signal context.
 */
#include "platform/signals.h"

#include <pthread.h>

namespace {

bool IsIgnored(int Number) {
  struct sigaction Current {};
  return sigaction(Number, nullptr, &Current) == 0 && Current.sa_handler == SIG_IGN;
}

}  // namespace

TSignalWatcher::TSignalWatcher(std::function<void()> OnSignal) : Handler(std::move(OnSignal)) {
  sigemptyset(&Watched);
  for (int Number : {SIGINT, SIGTERM, SIGTSTP}) {
    if (IsIgnored(Number)) continue;
    sigaddset(&Watched, Number);
    // The last one watched wins: SIGTSTP when none of the three is ignored.
    WakeSignal = Number;
  }
  if (WakeSignal == 0) return;
  pthread_sigmask(SIG_BLOCK, &Watched, nullptr);
  Watcher = std::thread([this] {
    while (true) {
      const int Number = sigwaitinfo(&Watched, nullptr);
      // Tested before the handler, so the signal that the destructor sends ends the loop without a
      // call.
      if (Stopping.load()) break;
      if (Number > 0) Handler();
    }
  });
}

TSignalWatcher::~TSignalWatcher() {
  if (!Watcher.joinable()) return;
  Stopping.store(true);
  // Wakes the watcher: the signal is blocked, so it waits for it, not the
  // process.
  pthread_kill(Watcher.native_handle(), WakeSignal);
  Watcher.join();
}
