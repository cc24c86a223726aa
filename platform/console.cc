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

namespace {

using TClock = std::chrono::steady_clock;
constexpr int64_t kNever = INT64_MAX;

// Standard output and what a write needs to give up. One per process, as
// standard output is.
struct TOutput {
  std::mutex Mutex;                      // keeps concurrent texts whole
  std::atomic<int64_t> GiveUpAt{kNever};  // TClock nanoseconds; set once
  std::once_flag WakeMade;
  int Wake = -1;  // eventfd, readable once GiveUpAt is set; made on first use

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

// Waits until standard output takes more bytes; fails once the output has
// been given up and its time has run out.
void WaitWritable(TOutput& Out) {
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

}  // namespace

void WriteOut(const std::string& Text) {
  TOutput& Out = Output();
  std::lock_guard<std::mutex> Lock(Out.Mutex);
  const char* Data = Text.data();
  std::size_t Left = Text.size();
  while (Left > 0) {
    WaitWritable(Out);
    ssize_t Written = ::write(STDOUT_FILENO, Data, Left);
    if (Written < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (Written <= 0) Fail(Written < 0 ? std::strerror(errno) : "nothing written");
    Data += Written;
    Left -= static_cast<std::size_t>(Written);
  }
}

void WriteLine(const std::string& Text) { WriteOut(Text + "\n"); }

void WriteErrorLine(const std::string& Text, uint32_t WaitMs) {
  static std::mutex Mutex;  // keeps concurrent lines whole
  std::lock_guard<std::mutex> Lock(Mutex);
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
