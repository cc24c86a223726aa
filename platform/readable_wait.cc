/*
 * Blocks the calling thread in poll on a private eventfd and, when one is given, the caller's
 * descriptor. Wake adds to the eventfd's counter, which holds the wake until a Wait reads it back
 * to zero, so several wakes before that read end just one wait.
 */
#include "platform/readable_wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace {

int MakeEvent() {
  const int Fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (Fd < 0) throw std::system_error(errno, std::generic_category(), "cannot make an eventfd");
  return Fd;
}

}  // namespace

TReadableWait::TReadableWait() : Event(MakeEvent()) {}

TReadableWait::~TReadableWait() { close(Event); }

TReadableWait::TResult TReadableWait::Wait(int Fd, std::chrono::steady_clock::time_point Until) {
  using TClock = std::chrono::steady_clock;
  for (;;) {
    int TimeoutMs = -1;
    if (Until != TClock::time_point::max()) {
      const auto Left = Until - TClock::now();
      if (Left <= TClock::duration::zero()) {
        TimeoutMs = 0;
      } else {
        // Whole milliseconds, rounded up: the wait never ends before Until.
        const auto Ms = std::chrono::ceil<std::chrono::milliseconds>(Left).count();
        // The cap of 24 hours keeps the count within an int; a longer wait just goes round the
        // loop again until the clock reaches Until. With 1.2 ms left the time-out is 2.
        TimeoutMs = static_cast<int>(std::min<int64_t>(Ms, 24 * 3600 * 1000));
      }
    }
    pollfd Fds[2] = {{Event, POLLIN, 0}, {Fd, POLLIN, 0}};
    const int Ready = poll(Fds, Fd >= 0 ? 2 : 1, TimeoutMs);
    if (Ready < 0) {
      if (errno == EINTR) continue;
      return TResult::kWoken;  // the caller looks at its state again
    }
    // A wake pending at the same moment is not read here, so it stays in the eventfd and ends the
    // next wait.
    if (Fd >= 0 && (Fds[1].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0) return TResult::kReadable;
    if ((Fds[0].revents & POLLIN) != 0) {
      uint64_t Count = 0;
      [[maybe_unused]] const ssize_t Got = read(Event, &Count, sizeof(Count));
      return TResult::kWoken;
    }
    if (TClock::now() >= Until) return TResult::kTimedOut;
  }
}

void TReadableWait::Wake() {
  const uint64_t One = 1;
  [[maybe_unused]] const ssize_t Put = write(Event, &One, sizeof(One));
}
