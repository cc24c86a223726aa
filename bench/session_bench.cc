// Time from TSocketSession::Start to the first OnScanned, and to OnDiscovered, on the
// simulated LAN: the session's own share of a scan and of a discovery.
//   session_bench [RUNS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/event.h"
#include "protocol/session.h"
#include "tests/support/sim_lan.h"

namespace {

using TClock = std::chrono::steady_clock;

// Takes a copy, so sorting leaves the caller's run order alone. An even count gives the upper of
// the two middle values: 50 runs give index 25, the 26th smallest. Values must not be empty.
double Median(std::vector<double> Values) {
  std::sort(Values.begin(), Values.end());
  return Values[Values.size() / 2];
}

// Microseconds from Start to the first report of a new session.
double TimeOne(TSocketSession* Session, bool Scan) {
  TEventObject Reported;
  // Fetched before Start and held here, so the last wait does not go through Session after Stop.
  std::shared_ptr<TEventObject> Done = Session->Done();
  if (Scan) {
    Session->SetOnScanned([&](const std::string&, const std::string&, int32_t) { Reported.SetEvent(); });
  } else {
    Session->SetOnDiscovered([&](const std::string&) { Reported.SetEvent(); });
  }
  const TClock::time_point Start = TClock::now();
  Session->Start();
  const bool Got = Reported.WaitFor(5000) == TWaitResult::kSignaled;
  // Read before Stop, so the session's shutdown is not part of the figure.
  const double Micros = std::chrono::duration<double, std::micro>(TClock::now() - Start).count();
  Session->Stop();
  // The callback refers to Reported on this stack frame, so the session must have ended before the
  // function returns.
  Done->Wait();
  return Got ? Micros : -1;
}

}  // namespace

int main(int argc, char* argv[]) {
  // Text that is no number makes atoi give 0, which becomes 1 run, so Median has a value to pick.
  const int Runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  TSimLan Lan(1);
  auto Socket = Lan.StartSocket(1, {"--mac", "7A-76-19-0B-94-28"});
  Lan.EnterController();
  std::vector<double> Scans, Discoveries;
  for (int I = 0; I < Runs; ++I) {
    Scans.push_back(TimeOne(new TSocketSession(10000), true));
    Discoveries.push_back(TimeOne(new TSocketSession("7A-76-19-0B-94-28", 10000), false));
  }
  // A single -1 fails the whole bench, as it would otherwise pass for the minimum and shift the
  // median.
  if (std::count(Scans.begin(), Scans.end(), -1) + std::count(Discoveries.begin(), Discoveries.end(), -1) > 0) {
    std::printf("some sessions got no answer\n");
    return 1;
  }
  std::printf("runs                          %d\n", Runs);
  std::printf("Start to OnScanned (median)    %.0f us  (min %.0f, max %.0f)\n", Median(Scans),
              *std::min_element(Scans.begin(), Scans.end()), *std::max_element(Scans.begin(), Scans.end()));
  std::printf("Start to OnDiscovered (median) %.0f us  (min %.0f, max %.0f)\n", Median(Discoveries),
              *std::min_element(Discoveries.begin(), Discoveries.end()),
              *std::max_element(Discoveries.begin(), Discoveries.end()));
  return 0;
}
