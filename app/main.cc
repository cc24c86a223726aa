#include <csignal>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "app/volo_ctl.h"
#include "platform/application.h"
#include "platform/console.h"
#include "platform/event.h"
#include "platform/port_turn.h"
#include "platform/signals.h"

namespace {
// After SIGINT, SIGTERM or SIGTSTP: how long console writes may still wait for a
// console nobody reads, and then how long the process waits for the HTTP
// service, the last session and the console writer. Together they keep the
// end within 6 seconds of the signal. Shutdown reports an end only once every
// thread that may reach the application has ended, whatever the HTTP
// service's own waits, so neither bound depends on those.
constexpr uint32_t kOutputGraceMs = 2000;
constexpr uint32_t kShutdownWaitMs = 3000;
}  // namespace

int main(int argc, char* argv[]) {
  // Before anything opens a descriptor: a closed standard stream must not be
  // replaced by a socket that console lines would then be written to.
  OpenClosedStandardDescriptors();
  // A closed standard output is reported as a failed write, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    TVoloCtl Application(std::vector<std::string>(argv + 1, argv + argc));
    Application.Title = "VoloControl";
    // Made before the run starts any thread, so that every thread inherits
    // its signal mask, or before the help's write first waits for a console
    // nobody reads; a run that needs neither (the help, a refused command
    // line) starts no thread at all. Gone before Application is.
    // The first call is on the main thread while it is the only one: the
    // threads that may call it later are made after it and see Signals set.
    std::unique_ptr<TSignalWatcher> Signals;
    auto WatchSignals = [&Application, &Signals] {
      if (Signals) return;
      MakeTimedWaitsExact();  // inherited by the threads, as the mask is
      Signals = std::make_unique<TSignalWatcher>([&Application] {
        GiveUpOutputAfter(kOutputGraceMs);
        TPortTurn::CancelWaits();  // a run waiting for its turn ends now
        Application.RequestEnd();
      });
    };
    Application.BeforeThreads = WatchSignals;
    SetBeforeOutputWait(WatchSignals);
    // The hook goes before what it uses, however this block is left.
    struct TUnhook {
      ~TUnhook() { SetBeforeOutputWait(nullptr); }
    } Unhook;
    Application.Run();
    // Threads that have not ended may still reach Application: leave without
    // releasing anything rather than under them.
    const bool Ended = Application.Shutdown(kShutdownWaitMs);
    const int Status = Application.ExitStatus();
    if (!Ended) std::_Exit(Status);
    return Status;
  } catch (const std::exception& Error) {
    // A failure outside the run loop, such as a thread that cannot start
    // before the options are read: reported as the run loop reports its own.
    try {
      WriteLine(ErrorLine(Error));
    } catch (...) {
    }
  } catch (...) {
    try {
      WriteLine("Exception: an error of an unknown kind");
    } catch (...) {
    }
  }
  return TVoloCtl::kExitFailure;
}
