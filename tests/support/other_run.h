// TOtherRun: a run of another process at the turn of a UDP port
// (TPortTurn), for the suites of the turn and of what keeps it. Made by
// fork before this process holds any turn (a child would take its parent's
// turns for its own), it asks for the turn only when told to, holds it for
// a while once it has it, and exits 0 (1 when it got no turn).
#ifndef VOLO_TESTS_SUPPORT_OTHER_RUN_H_
#define VOLO_TESTS_SUPPORT_OTHER_RUN_H_

#include <sys/types.h>

#include <cstdint>

class TOtherRun {
 public:
  // Waits up to WaitMs for the turn once asked, and holds it for HoldMs.
  TOtherRun(uint16_t Port, uint32_t WaitMs, uint32_t HoldMs);
  TOtherRun(const TOtherRun&) = delete;
  TOtherRun& operator=(const TOtherRun&) = delete;
  // Kills it if it still runs.
  ~TOtherRun();

  pid_t Pid() const { return Child; }
  // Starts its request for the turn.
  void Ask();
  // True once it holds the turn, within LimitMs.
  bool GotTurnWithin(int LimitMs);
  // Its exit status, once it has ended.
  int Wait();

 private:
  int Go[2] = {-1, -1};
  int Got[2] = {-1, -1};
  pid_t Child = -1;
  int Status = -1;
};

#endif  // VOLO_TESTS_SUPPORT_OTHER_RUN_H_
