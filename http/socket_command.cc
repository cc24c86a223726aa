/*
 * IsOver, changed under OverMutex, decides whether SetOnOver stores the handler or runs it.
 */
#include "http/socket_command.h"

#include <utility>

void TCommandReply::SetOnOver(std::function<void()> Handler) {
  {
    TMutexLock Guard(OverMutex);
    if (!IsOver) {
      OnOver = std::move(Handler);
      return;
    }
  }
  if (Handler) Handler();
}

void TCommandReply::Over() {
  std::function<void()> Handler;
  {
    TMutexLock Guard(OverMutex);
    if (IsOver) return;
    IsOver = true;
    Handler = std::move(OnOver);
  }
  OverEvent.SetEvent();
  // Runs unlocked, so the handler may itself call SetOnOver.
  if (Handler) Handler();
}
