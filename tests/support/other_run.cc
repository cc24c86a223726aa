/*
 * Forks a child that blocks on one pipe until Ask writes a byte, then takes the port's turn and
 * answers with a byte on a second pipe. The parent polls for that answer and collects the exit
 * status with Wait.
 */
#include "tests/support/other_run.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/port_turn.h"

TOtherRun::TOtherRun(uint16_t Port, uint32_t WaitMs, uint32_t HoldMs) {
  if (pipe(Go) != 0 || pipe(Got) != 0) return;
  Child = fork();
  if (Child == 0) {
    char Byte = 0;
    if (read(Go[0], &Byte, 1) != 1) _exit(2);
    try {
      TTurnRequest Request;
      Request.WaitMs = WaitMs;
      TPortTurn Turn(Port, Request);
      if (write(Got[1], &Byte, 1) != 1) _exit(3);
      std::this_thread::sleep_for(std::chrono::milliseconds(HoldMs));
      // _exit runs no destructors, so the turn is held until the process itself ends.
      _exit(0);
    } catch (...) {
      _exit(1);
    }
  }
  close(Go[0]);
  close(Got[1]);
  Go[0] = Got[1] = -1;
}

TOtherRun::~TOtherRun() {
  // Once Wait has reaped the child, its pid may name another process.
  if (Child > 0 && Status < 0) {
    kill(Child, SIGKILL);
    waitpid(Child, nullptr, 0);
  }
  for (int Fd : {Go[0], Go[1], Got[0], Got[1]}) {
    if (Fd >= 0) close(Fd);
  }
}

void TOtherRun::Ask() {
  // Should it have gone, GotTurnWithin tells.
  [[maybe_unused]] const ssize_t Put = write(Go[1], "x", 1);
}

bool TOtherRun::GotTurnWithin(int LimitMs) {
  pollfd Turned{Got[0], POLLIN, 0};
  char Byte = 0;
  return poll(&Turned, 1, LimitMs) == 1 && read(Got[0], &Byte, 1) == 1;
}

int TOtherRun::Wait() {
  if (Status < 0 && Child > 0) {
    int Raw = 0;
    // An end by signal reads as in a shell: SIGKILL (9) gives 137.
    if (waitpid(Child, &Raw, 0) == Child) Status = WIFEXITED(Raw) ? WEXITSTATUS(Raw) : 128 + WTERMSIG(Raw);
  }
  return Status;
}
