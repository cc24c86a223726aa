#include <csignal>
#include <exception>
#include <string>
#include <vector>

#include "app/volo_ctl.h"
#include "platform/signals.h"

namespace {
// How long the process waits, at its end, for the HTTP service and the last
// session to end.
constexpr uint32_t kShutdownWaitMs = 5000;
}  // namespace

int main(int argc, char* argv[]) {
  // A closed standard output is reported as a failed write, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    TVoloCtl Application(std::vector<std::string>(argv + 1, argv + argc));
    Application.Title = "VoloControl";
    // Made before the run starts any thread, so that every thread inherits
    // its signal mask; gone before Application is.
    TSignalWatcher Signals([&Application] { Application.RequestEnd(); });
    Application.Run();
    Application.Shutdown(kShutdownWaitMs);
  } catch (...) {
    // The run loop reports its own errors; nothing else may change the status.
  }
  return 0;
}
