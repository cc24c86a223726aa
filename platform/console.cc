#include "platform/console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/mutex.h"

namespace {

using TClock = std::chrono::steady_clock;
constexpr int64_t kNever = INT64_MAX;

// Standard output and what a write needs to give up. One per process, as
// standard output is.
struct TOutput {
  TMutex Mutex;  // keeps concurrent texts whole
  std::atomic<int64_t> GiveUpAt{kNever};  // TClock nanoseconds; set once
  std::once_flag WakeMade;
  int Wake = -1;  // eventfd, readable once GiveUpAt is set; made on first use
  std::function<void()> BeforeWait GUARDED_BY(Mutex);

  // Made late, not at start-up: the descriptors 0 to 2 may still be closed.
  int WakeFd() {
    std::call_once(WakeMade, [this] { Wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); });
    return Wake;
  }
};

TOutput& Output() {
  static TOutput Instance;
  return Instance;
}

int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(TClock::now().time_since_epoch()).count(); }

[[noreturn]] void Fail(const char* What) { throw EInOutError(std::string("I/O error: ") + What); }

// Whether standard output takes more bytes now.
bool Writable() {
  pollfd Fd{STDOUT_FILENO, POLLOUT, 0};
  return ::poll(&Fd, 1, 0) > 0;  // writable, or an error the write will report
}

// Waits until standard output takes more bytes; fails once the output has
// been given up and its time has run out.
void WaitWritable(TOutput& Out) REQUIRES(Out.Mutex) {
  if (Out.BeforeWait) {
    if (Out.GiveUpAt.load() == kNever && Writable()) return;
    Out.BeforeWait();
  }
  for (;;) {
    const int64_t GiveUpAt = Out.GiveUpAt.load();
    int Timeout = -1;
    if (GiveUpAt != kNever) {
      const int64_t Left = GiveUpAt - NowNs();
      if (Left <= 0) Fail("standard output blocked");
      Timeout = static_cast<int>(std::min<int64_t>(Left / 1000000 + 1, 60000));
    }
    pollfd Fds[2] = {{STDOUT_FILENO, POLLOUT, 0}, {Out.WakeFd(), POLLIN, 0}};
    // Once the limit is set, the wake descriptor stays readable: leave it out.
    const nfds_t Count = GiveUpAt == kNever && Fds[1].fd >= 0 ? 2 : 1;
    const int Ready = ::poll(Fds, Count, Timeout);
    if (Ready < 0 && errno != EINTR) Fail(std::strerror(errno));
    if (Ready > 0 && Fds[0].revents != 0) return;  // writable, or an error the write will report
  }
}

// Writes Text, waiting while standard output takes no more; Wait false skips
// the wait before the first write, for a caller that has just seen room.
void WriteHeld(TOutput& Out, const std::string& Text, bool Wait) REQUIRES(Out.Mutex) {
  const char* Data = Text.data();
  std::size_t Left = Text.size();
  while (Left > 0) {
    if (Wait) WaitWritable(Out);
    Wait = true;
    ssize_t Written = ::write(STDOUT_FILENO, Data, Left);
    if (Written < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (Written <= 0) Fail(Written < 0 ? std::strerror(errno) : "nothing written");
    Data += Written;
    Left -= static_cast<std::size_t>(Written);
  }
}

}  // namespace

void WriteOut(const std::string& Text) {
  TOutput& Out = Output();
  TMutexLock Lock(Out.Mutex);
  WriteHeld(Out, Text, true);
}

bool WriteOutIfReady(const std::string& Text) {
  TOutput& Out = Output();
  TMutexLock Lock(Out.Mutex);
  if (!Writable()) return false;
  WriteHeld(Out, Text, false);
  return true;
}

void SetBeforeOutputWait(std::function<void()> Hook) {
  TOutput& Out = Output();
  TMutexLock Lock(Out.Mutex);
  Out.BeforeWait = std::move(Hook);
}

void WriteLine(const std::string& Text) { WriteOut(Text + "\n"); }

void WriteErrorLine(const std::string& Text, uint32_t WaitMs) {
  static TMutex Mutex;  // keeps concurrent lines whole
  TMutexLock Lock(Mutex);
  const std::string Line = Text + "\n";
  const int64_t GiveUpAt = NowNs() + int64_t{WaitMs} * 1000000;
  std::size_t Done = 0;
  while (Done < Line.size()) {
    const int64_t Left = std::max<int64_t>(GiveUpAt - NowNs(), 0);
    pollfd Fd{STDERR_FILENO, POLLOUT, 0};
    const int Ready = ::poll(&Fd, 1, static_cast<int>(std::min<int64_t>(Left / 1000000, 60000)));
    if (Ready < 0 && errno == EINTR) continue;
    if (Ready <= 0 || (Fd.revents & POLLOUT) == 0) return;
    const ssize_t Written = ::write(STDERR_FILENO, Line.data() + Done, Line.size() - Done);
    if (Written < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (Written <= 0) return;
    Done += static_cast<std::size_t>(Written);
  }
}

void GiveUpOutputAfter(uint32_t Milliseconds) {
  TOutput& Out = Output();
  int64_t Expected = kNever;
  if (!Out.GiveUpAt.compare_exchange_strong(Expected, NowNs() + int64_t{Milliseconds} * 1000000)) return;
  const int Wake = Out.WakeFd();
  if (Wake >= 0) {
    const uint64_t One = 1;
    ssize_t Ignored = ::write(Wake, &One, sizeof One);
    (void)Ignored;
  }
}

void OpenClosedStandardDescriptors() {
  for (int Fd = STDIN_FILENO; Fd <= STDERR_FILENO; ++Fd) {
    if (::fcntl(Fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is Fd itself, as those below it are open.
    const int Null = ::open("/dev/null", Fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (Null >= 0 && Null != Fd) ::close(Null);
  }
}
